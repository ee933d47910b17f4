/*
 * Implements the console reads and terminal queries on the Win32 API, and deals with the program's
 * split into a windowed and a console executable. Files and standard input share the bounded loop
 * readAtMost. windowedProgram() derives the path of the windowed executable, which
 * startWindowedProgram() launches and signInProgram() returns in the console twin.
 * useParentConsole() has to run before a command prints, since it reopens the C streams that say()
 * and report() write to.
 */
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console.hpp"
#include "core/text_windows.hpp"

namespace fenn::cli {

namespace {

// Exactly `limit` bytes pass, because the size is tested after each block is added. The caller
// keeps ownership of the handle.
Result<std::string> readAtMost(HANDLE h, size_t limit, const Error& tooLong) {
    std::string out;
    char buf[512];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            // A pipe whose writer has closed its end reports an error here where a file reports
            // zero bytes; both are the normal end of input.
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
            return fail(windowsError(err, "Could not read", "the input"));
        }
        if (n == 0) break;
        out.append(buf, n);
        if (out.size() > limit) return fail(tooLong);
    }
    return out;
}

// The windowed program: this one's name with ".exe" in place of its own
// extension, in the same folder. Empty when the name cannot be read.
std::wstring windowedProgram() {
    std::wstring self(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // A result equal to the buffer size means the path was cut off, so it is treated as
    // unreadable.
    if (n == 0 || n >= self.size()) return {};
    self.resize(n);
    const size_t dot = self.find_last_of(L'.');
    const size_t slash = self.find_last_of(L"\\/");
    // A dot counts as an extension only after the last slash: "C:\Fenn\app.com" becomes
    // "C:\Fenn\app.exe", while "C:\tools.d\app" keeps its folder's dot and becomes
    // "C:\tools.d\app.exe".
    return (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? self.substr(0, dot) : self) + L".exe";
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, size_t limit, const Error& tooLong) {
    auto name = wide(path);
    if (!name) return fail(Error("Could not read " + path + ": the name is not valid text"));
    // Sharing is for reading only, so the open fails while another program has the file open for
    // writing.
    HANDLE h = ::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(windowsError(::GetLastError(), "Could not open", path));
    auto bytes = readAtMost(h, limit, tooLong);
    ::CloseHandle(h);
    return bytes;
}

Result<std::string> readStandardInput(size_t limit, const Error& tooLong) {
    return readAtMost(::GetStdHandle(STD_INPUT_HANDLE), limit, tooLong);
}

std::string readInputLine(size_t limit, bool hidden) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, so the mode is changed and put back only on a real
    // console.
    const bool restore = hidden && ::GetConsoleMode(in, &mode) != 0;
    if (restore) ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n' && line.size() <= limit) {
        // Console lines end in a carriage return and a newline; without this the first would stay
        // at the end of a key or an answer.
        if (c != '\r') line += c;
    }
    if (restore) ::SetConsoleMode(in, mode);
    return line;
}

bool inputIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }
bool outputIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    // Both edges are inclusive: columns 0 to 119 are 120 wide. The visible window is measured, not
    // the buffer, which can be wider.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void useParentConsole() {
    // Redirected streams are inherited as they are; only missing ones are
    // looked for in the parent's console.
    const bool missing = ::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr || ::GetStdHandle(STD_ERROR_HANDLE) == nullptr;
    // Only a missing output or error stream leads to attaching; input is looked at afterwards.
    // Without a parent console the call fails and the streams stay as they are.
    if (!missing || !::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* ignored = nullptr;
    // The Win32 handle and the C stream are separate things, so both are tested; _fileno is
    // negative for a stream that has no file behind it. A stream redirected to a file passes both
    // tests and is kept.
    if (::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr || ::_fileno(stdout) < 0) (void)::freopen_s(&ignored, "CONOUT$", "w", stdout);
    if (::GetStdHandle(STD_ERROR_HANDLE) == nullptr || ::_fileno(stderr) < 0) (void)::freopen_s(&ignored, "CONOUT$", "w", stderr);
    if (::GetStdHandle(STD_INPUT_HANDLE) == nullptr || ::_fileno(stdin) < 0) (void)::freopen_s(&ignored, "CONIN$", "r", stdin);
}

int startWindowedProgram(const std::vector<std::string>& args) {
    const std::wstring windowed = windowedProgram();
    if (windowed.empty()) {
        std::fprintf(stderr, "fenn-companion: cannot find its own program file\n");
        return 1;
    }
    // The command line in the form CommandLineToArgvW reads back.
    auto quote = [](const std::wstring& arg) {
        std::wstring out = L"\"";
        size_t slashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
            slashes = 0;
            out += c;
        }
        out.append(slashes * 2, L'\\');
        return out + L"\"";
    };
    // The program's own name comes first, since the started program reads the first item as its
    // name and not as an argument.
    std::wstring line = quote(windowed);
    for (const std::string& arg : args) {
        auto w = wide(arg);
        if (!w) {
            std::fprintf(stderr, "fenn-companion: an argument is not valid text\n");
            return 1;
        }
        line += L" " + quote(*w);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The path is also passed by itself, so blanks in it cannot be misread. The command line must
    // be a writable buffer, because CreateProcessW may modify it.
    if (!::CreateProcessW(windowed.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        const Error err = windowsError(::GetLastError(), "Could not start", narrow(windowed).value_or("the window"));
        std::fprintf(stderr, "fenn-companion: %s\n", err.text().c_str());
        return 1;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Closing the two handles does not end the new program; it only gives up this one's references
    // to it.
    return 0;
}

std::string signInProgram() {
#ifdef FENN_CONSOLE_TWIN
    // startup hands this path to host::setStartup, so that the sign-in entry names the windowed
    // program even though the command ran in the console one.
    return narrow(windowedProgram()).value_or(std::string());
#else
    return {};
#endif
}

}  // namespace fenn::cli
