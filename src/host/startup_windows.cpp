// Start at sign-in as a value of the current user's Run key. A value counts
// when it reads as a non-empty string.
#include <windows.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/startup.hpp"
#include "core/text_windows.hpp"

namespace fenn::host {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunKeyName = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kEntry[] = L"Fenn";
constexpr wchar_t kOlderEntry[] = L"Fenn Companion";
// Our value is a path and an option; a larger one is not ours to trust.
constexpr DWORD kMaxValueBytes = 64 * 1024;

// ---- errors ----------------------------------------------------------------

std::string valueName(const wchar_t* name) {
    return std::string(kRunKeyName) + "\\" + narrow(name).value_or(std::string());
}

Error unwritablePath() { return Error("The program's path cannot be written into a sign-in entry"); }

// ---- the key ---------------------------------------------------------------

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Whether `name` holds a non-empty string (REG_SZ or REG_EXPAND_SZ).
bool valueCounts(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(wchar_t) || size > kMaxValueBytes) return false;
    // The stored string need not end in a NUL: one unit of room for it.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
        return false;  // changed meanwhile (ERROR_MORE_DATA) or unreadable
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    return got >= sizeof(wchar_t) && buf[0] != L'\0';
}

Status deleteValue(HKEY key, const wchar_t* name) {
    const LSTATUS rc = RegDeleteValueW(key, name);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return fail(windowsError(static_cast<DWORD>(rc), "Could not delete", valueName(name)));
    return {};
}

Result<std::string> runningProgram() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            const DWORD err = GetLastError();
            return fail(Error::fromCode(std::error_code(static_cast<int>(err), std::system_category()),
                                        "Could not find the running program: " + windowsMessage(err)));
        }
        if (n < buf.size()) {
            auto path = narrow({buf.data(), n});
            if (!path) return fail(unwritablePath());
            return std::move(*path);
        }
        // Truncated: the longest path Windows has is 32,767 units.
        if (buf.size() >= 32768) {
            return fail(Error::fromCode(
                std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category()),
                "Could not find the running program: " + windowsMessage(ERROR_INSUFFICIENT_BUFFER)));
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

bool startupEnabled() {
    Key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return false;
    return valueCounts(key.get(), kEntry) || valueCounts(key.get(), kOlderEntry);
}

Status setStartup(bool enable) {
    if (!enable) return setStartup(false, std::string());
    auto program = runningProgram();
    if (!program) return fail(std::move(program.error()));
    return setStartup(true, *program);
}

Status setStartup(bool enable, const std::string& programPath) {
    // Checked before the key is touched, so a bad path changes nothing.
    std::wstring commandLine;
    if (enable) {
        auto line = wide(startCommandLine(programPath));
        // Refused too when it holds a NUL, which would end the value early.
        if (!line) return fail(unwritablePath());
        commandLine = std::move(*line);
    }

    Key key;
    const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                       nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return fail(windowsError(static_cast<DWORD>(rc), "Could not open", kRunKeyName));

    if (!enable) {
        if (auto ok = deleteValue(key.get(), kEntry); !ok) return ok;
        return deleteValue(key.get(), kOlderEntry);
    }
    // REG_SZ data: the string with its terminating NUL.
    const DWORD bytes = static_cast<DWORD>((commandLine.size() + 1) * sizeof(wchar_t));
    const LSTATUS set = RegSetValueExW(key.get(), kEntry, 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(commandLine.c_str()), bytes);
    if (set != ERROR_SUCCESS) return fail(windowsError(static_cast<DWORD>(set), "Could not write", valueName(kEntry)));
    return deleteValue(key.get(), kOlderEntry);
}

}  // namespace fenn::host
