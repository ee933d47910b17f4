// Runs ssh-keyscan from PATH in a process group of its own, without a
// shell, and keeps a bounded amount of its standard output. The whole run
// has a fixed time limit; past it the group is killed and reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "host/files_linux.hpp"
#include "host/ssh_probe.hpp"

extern char** environ;

namespace fenn::host {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Fd;

constexpr auto kTimeLimit = std::chrono::seconds(8);
// A key line is about a hundred bytes; anything past this is not read into
// memory (it is drained so the tool does not stall on a full pipe).
constexpr size_t kMaxOutput = 64 * 1024;

std::optional<std::string> findOnPath(std::string_view name) {
    std::string dirs;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        dirs = path;
    } else {
        dirs.resize(::confstr(_CS_PATH, nullptr, 0));
        if (!dirs.empty()) ::confstr(_CS_PATH, dirs.data(), dirs.size());
        dirs.resize(dirs.find('\0') == std::string::npos ? dirs.size() : dirs.find('\0'));
    }
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries name the current directory: a tool
        // planted there must not be run.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + std::string(name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// A started tool that is killed (with its group) and reaped unless it was
// reaped already.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) kill();
    }

    // Waits until the tool exits or `deadline` passes; its exit status, or
    // nothing when the limit passed.
    std::optional<int> wait(Clock::time_point deadline) {
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (r < 0 && errno != EINTR) return std::nullopt;
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void kill() {
        // The pid is not reaped yet, so the group id cannot have been reused.
        ::killpg(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The tool's standard output when it exits with status 0 within the limit.
std::optional<std::string> run(const std::string& tool, const std::vector<std::string>& args) {
    const auto deadline = Clock::now() + kTimeLimit;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    SpawnSetup setup;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) sigaddset(&defaults, sig);
    if (posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1) != 0 ||
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF) != 0 ||
        posix_spawnattr_setpgroup(&setup.attr, 0) != 0 || posix_spawnattr_setsigmask(&setup.attr, &none) != 0 ||
        posix_spawnattr_setsigdefault(&setup.attr, &defaults) != 0)
        return std::nullopt;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0) return std::nullopt;
    Child child(pid);
    writeEnd.close();

    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        const size_t keep = std::min(static_cast<size_t>(n), kMaxOutput - out.size());
        out.append(buf.data(), keep);
    }

    const auto status = child.wait(deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

}  // namespace

Result<std::string> fingerprint(uint16_t port) {
    const auto tool = findOnPath("ssh-keyscan");
    if (!tool) return fail(Error(std::string(kOpenSSHSetupLinux)));
    return fingerprint(*tool, port);
}

Result<std::string> fingerprint(const std::string& toolPath, uint16_t port) {
    const auto out = run(toolPath, {"-T", "3", "-t", "ed25519", "-p", std::to_string(port), "127.0.0.1"});
    if (!out) return fail(Error(std::string(kOpenSSHSetupLinux)));
    return fingerprintFromScan(*out, port);
}

}  // namespace fenn::host
