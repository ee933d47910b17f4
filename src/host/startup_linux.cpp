// Start at sign-in as XDG autostart entries in $XDG_CONFIG_HOME/autostart.
// An entry counts when its [Desktop Entry] group has a non-empty Exec key,
// the way a non-empty Run-key value does on Windows.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "host/files_linux.hpp"
#include "host/startup.hpp"

namespace fenn::host {

namespace {

using detail::Fd;
using detail::systemError;

constexpr std::string_view kEntry = "Fenn.desktop";
constexpr std::string_view kOlderEntry = "Fenn Companion.desktop";
constexpr std::string_view kBackground = " --background";
// Our entries are a few hundred bytes; a larger file is not ours to trust.
constexpr size_t kMaxEntryBytes = 64 * 1024;

Result<std::string> autostartDirectory() {
    auto base = detail::baseDirectory("XDG_CONFIG_HOME", ".config");
    if (!base) return base;
    return std::move(*base) + "/autostart";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool entryCounts(const std::string& path) {
    // O_NONBLOCK: a FIFO under the name must not hang the window.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxEntryBytes))
        return false;
    auto text = detail::readAtMost(fd.get(), kMaxEntryBytes + 1);
    if (!text || text->size() > kMaxEntryBytes) return false;

    std::string_view rest(*text);
    bool inEntry = false;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inEntry || eq == std::string_view::npos || trim(line.substr(0, eq)) != "Exec") continue;
        if (!trim(line.substr(eq + 1)).empty()) return true;
    }
    return false;
}

// Length of the UTF-8 sequence at the start of `s`, 0 when it is not one.
size_t utf8Sequence(std::string_view s) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = u[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((u[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (u[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// One argument of an Exec command line. An argument with a reserved
// character must be quoted, and inside quotes ", `, $ and \ take a
// backslash. A literal % is doubled everywhere, or it reads as a field code.
std::string execArgument(std::string_view arg, bool quote) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    quote = quote || arg.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// The escapes of a Desktop Entry string value. Control characters other
// than tab, line feed and carriage return have no escape, and the file is
// UTF-8: such a path cannot be written.
Result<std::string> entryString(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: {
                const size_t len = utf8Sequence(value.substr(i));
                if (len == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    return fail(Error("The program's path cannot be written into a sign-in entry"));
                out.append(value.substr(i, len));
                i += len;
                continue;
            }
        }
        ++i;
    }
    return out;
}

// The Exec value for the start command line: its program part, quoted or
// not as the command line has it, rewritten as an Exec argument.
Result<std::string> execValue(std::string_view programPath) {
    const std::string commandLine = startCommandLine(programPath);
    std::string_view program = std::string_view(commandLine).substr(0, commandLine.size() - kBackground.size());
    const bool quoted = program.size() >= 2 && program.front() == '"';
    if (quoted) program = program.substr(1, program.size() - 2);
    return entryString(execArgument(program, quoted) + std::string(kBackground));
}

Result<std::string> runningProgram() {
    std::array<char, PATH_MAX + 1> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(systemError(errno, "Could not find the running program at", "/proc/self/exe"));
    if (static_cast<size_t>(n) >= buf.size()) return fail(systemError(ENAMETOOLONG, "Could not find the running program at", "/proc/self/exe"));
    return std::string(buf.data(), static_cast<size_t>(n));
}

Status removeEntry(const std::string& dir, std::string_view name) {
    const std::string path = dir + "/" + std::string(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError(errno, "Could not delete", path));
    return {};
}

}  // namespace

bool startupEnabled() {
    auto dir = autostartDirectory();
    if (!dir) return false;
    return entryCounts(*dir + "/" + std::string(kEntry)) || entryCounts(*dir + "/" + std::string(kOlderEntry));
}

Status setStartup(bool enable) {
    if (!enable) return setStartup(false, std::string());
    auto program = runningProgram();
    if (!program) return fail(std::move(program.error()));
    return setStartup(true, *program);
}

Status setStartup(bool enable, const std::string& programPath) {
    auto dir = autostartDirectory();
    if (!dir) return fail(std::move(dir.error()));
    if (!enable) {
        if (auto ok = removeEntry(*dir, kEntry); !ok) return ok;
        return removeEntry(*dir, kOlderEntry);
    }
    auto exec = execValue(programPath);
    if (!exec) return fail(std::move(exec.error()));
    if (auto ok = detail::makeDirectories(*dir, 0700); !ok) return ok;
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Fenn\n"
        "Exec=" + *exec + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (auto ok = detail::replaceFile(*dir, kEntry, ".Fenn.desktop-", entry, 0644); !ok) return ok;
    return removeEntry(*dir, kOlderEntry);
}

}  // namespace fenn::host
