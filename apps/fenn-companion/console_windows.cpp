/*
 * Reads files, standard input and console lines through Win32 handles, with a byte limit on each.
 * readAtMost serves both files and standard input, while readInputLine goes byte by byte and turns
 * the console's echo off while a hidden line is typed.
 */
#include <windows.h>
#include <io.h>

#include <cstdio>

#include "console.hpp"
#include "core/text_windows.hpp"

namespace fenn::cli {

namespace {

Result<std::string> readAtMost(HANDLE h, size_t limit, const Error& tooLong) {
    std::string out;
    char buf[512];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            // A pipe whose writer has closed it fails with ERROR_BROKEN_PIPE instead of giving a
            // zero-byte read, so this is a normal end of input.
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
            return fail(windowsError(err, "Could not read", "the input"));
        }
        if (n == 0) break;
        out.append(buf, n);
        if (out.size() > limit) return fail(tooLong);
    }
    return out;
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, size_t limit, const Error& tooLong) {
    auto name = wide(path);
    if (!name) return fail(Error("Could not read " + path + ": the name is not valid text"));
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
    // GetConsoleMode fails for a pipe or a file, so it serves as the test for a console as well as
    // the source of the mode to restore.
    const bool restore = hidden && ::GetConsoleMode(in, &mode) != 0;
    if (restore) ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n' && line.size() <= limit) {
        // Drops the carriage return of a CR LF ending, so a piped key does not end in one.
        if (c != '\r') line += c;
    }
    if (restore) ::SetConsoleMode(in, mode);
    return line;
}

bool inputIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }
bool outputIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

}  // namespace fenn::cli
