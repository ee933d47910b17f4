/*
 * Helpers for a fixture that runs a child server: pick a port, poll until the child serves, then
 * stop and reap it. awaitReady and stopChild poll waitpid without blocking against a steady-clock
 * deadline, so wall-clock changes don't affect them. Once a child is reaped, its pid must not be
 * used again.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace fenn::test {

Result<uint16_t> freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failErrno(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return failErrno(err);
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool awaitReady(pid_t pid, const std::function<bool()>& ready, std::chrono::milliseconds limit, bool& exited) {
    exited = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Tested before ready(), so a child that has died counts as exited even if something else
        // would satisfy ready().
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            return false;
        }
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void stopChild(pid_t pid, int signal, std::chrono::milliseconds grace) {
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    // 0 means the child is still running; its pid, or -1 on error, ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitForExit(pid);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace fenn::test
