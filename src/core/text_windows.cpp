/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable errors. Both
 * conversions call the system twice, first to measure and then to fill a string of exactly that
 * size. The error builders share one lookup of the system's sentence, which itself goes through
 * the UTF-8 conversion.
 */
#include "core/text_windows.hpp"

#include <climits>
#include <system_error>

namespace fenn {

std::optional<std::string> narrow(std::wstring_view s) {
    // The system call rejects a length of zero, so empty text must be answered here.
    if (s.empty()) return std::string();
    if (s.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    const int units = static_cast<int>(s.size());
    // Without the flag a lone surrogate would silently become U+FFFD.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), units, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    // The length was passed explicitly, so `n` counts no terminator: the single unit U+00E9 gives
    // 2 bytes.
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), units, out.data(), n, nullptr, nullptr) != n)
        return std::nullopt;
    return out;
}

std::optional<std::wstring> wide(std::string_view s) {
    if (s.empty()) return std::wstring();
    if (s.size() > static_cast<size_t>(INT_MAX) || s.find('\0') != std::string_view::npos) return std::nullopt;
    const int bytes = static_cast<int>(s.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), bytes, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), bytes, out.data(), n) != n) return std::nullopt;
    return out;
}

std::string windowsMessage(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        // The system ends its sentences with a line break.
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
        text = narrow({buf, n}).value_or(std::string());
    }
    // The system allocated this buffer with LocalAlloc, so it is released here whether or not the
    // sentence could be converted.
    if (buf != nullptr) LocalFree(buf);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

Error windowsError(DWORD code, std::string_view what, std::string_view object) {
    std::string text(what);
    text += ' ';
    text += object;
    text += ": ";
    text += windowsMessage(code);
    // The cast makes an HRESULT with its top bit set negative: 0x80070005 is stored as
    // -2147024891, so comparisons need the same cast.
    return Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()), std::move(text));
}

std::unexpected<Error> failWindows(DWORD code) {
    return fail(Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()), windowsMessage(code)));
}

}  // namespace fenn
