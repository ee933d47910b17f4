/*
 * Implements the console reads and terminal queries on POSIX calls. Files and standard input share
 * one bounded loop, readAtMost, while typed lines are read a byte at a time with echo switched off
 * on request. The functions that concern a separate windowed program are stubs here.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "console.hpp"

namespace fenn::cli {

namespace {

// The limit is tested after each block is added, so input of exactly `limit` bytes passes and one
// byte more fails. The caller keeps ownership of fd.
Result<std::string> readAtMost(int fd, size_t limit, const Error& tooLong) {
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return fail(tooLong);
    }
    return out;
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, size_t limit, const Error& tooLong) {
    // Opened without waiting (a FIFO without a writer would hold the open
    // forever), then read waiting: a pipe's writer may not have written yet.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failErrno(errno);
    // Left non-blocking, a read from a pipe whose writer is still silent would fail with EAGAIN
    // instead of waiting.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto bytes = readAtMost(fd, limit, tooLong);
    ::close(fd);
    return bytes;
}

Result<std::string> readStandardInput(size_t limit, const Error& tooLong) {
    return readAtMost(STDIN_FILENO, limit, tooLong);
}

// The end of input or a read error ends the line like a newline does, so the caller gets what came
// before it, possibly nothing.
std::string readInputLine(size_t limit, bool hidden) {
    termios old{};
    // Only true when the old settings were really read, since they are written back below.
    const bool restore = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        // Only echo is switched off; the terminal's own line editing, such as backspace, keeps
        // working.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    // One byte per read leaves whatever follows the newline for later reads.
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n' && line.size() <= limit) line += c;
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    return line;
}

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }
bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

int terminalColumns() {
    winsize size{};
    // Fails when output is a file or pipe. A terminal that does not know its width reports 0
    // itself, so pair handles both cases alike.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void useParentConsole() {}

int startWindowedProgram(const std::vector<std::string>&) { return 1; }

std::string signInProgram() { return {}; }

}  // namespace fenn::cli
