/*
 * Starts fenn-service as a child process, reads the address it listens on from its standard output
 * and later ends it with a signal. The object keeps the read end of the pipe open until it is
 * destroyed. stop() sets pid_ to -1 once the child is reaped, so the destructor can call it again
 * after a test did, and a failed start is cleaned up the same way.
 */
#include "service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace fenn::test {

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::start(const std::string& program, std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return failErrno(errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 survives exec, while O_CLOEXEC closes the original pipe ends
    // in the child.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), program);
    args.push_back("--listen");
    args.push_back("127.0.0.1:0");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<ServiceProcess> p(new ServiceProcess());
    const int rc = ::posix_spawn(&p->pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    p->out_ = out[0];
    if (rc != 0) {
        p->pid_ = -1;
        return fail(Error::fromErrno(rc));
    }
    // The first line names the address.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{p->out_, POLLIN, 0};
        // Short waits let the loop check the deadline again.
        if (::poll(&fd, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(p->out_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    const std::string prefix = "fenn-service listening on ";
    const size_t at = line.find(prefix);
    const size_t end = line.find('\n');
    if (at != 0 || end == std::string::npos) return fail(Error("fenn-service did not start: " + line));
    p->url_ = line.substr(prefix.size(), end - prefix.size());
    return p;
}

int ServiceProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 100 rounds of 50 ms give the service about five seconds before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

ServiceProcess::~ServiceProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
}

}  // namespace fenn::test
