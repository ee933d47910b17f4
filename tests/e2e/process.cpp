/*
 * Starts child programs with posix_spawn, either run to their end with input and output through
 * pipes or left in the background writing to a file, and adds helpers for polling and for
 * searching /proc. Both kinds of start build their arrays with SpawnVectors and give the child its
 * standard streams by dup2, while the parent's own descriptors are close-on-exec. For a background
 * program, pid_ is the state its methods share: it is positive until the child has been waited
 * for, then -1, which makes later calls return at once instead of signalling a pid that may belong
 * to another process.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fenn::test {
namespace {

// The argument and environment arrays for posix_spawn: this process's
// environment with `env` laid over it.
struct SpawnVectors {
    // Merging in a map leaves one entry per name: with HOME=/root inherited and HOME=/tmp/x in
    // `env`, the child sees only HOME=/tmp/x. Inherited variables can be replaced this way, but
    // not removed.
    SpawnVectors(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : argCopy(argv) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
        for (const auto& [k, val] : env) merged[k] = val;
        for (const auto& [k, val] : merged) envStrings.push_back(k + "=" + val);
        // Pointers are taken only once envStrings is complete: a push_back that reallocates moves
        // the strings, and short ones keep their characters inside the object.
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& a : argCopy) args.push_back(a.data());
        args.push_back(nullptr);
    }
    // These own the characters that envp and args point into, so the object must stay in place
    // until posix_spawn has returned. A copy would still point into the original.
    std::vector<std::string> argCopy, envStrings;
    std::vector<char*> envp, args;
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, int timeoutSeconds) {
    ProcessResult result;
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of children that other threads spawn meanwhile; a
    // stray copy of a write end would hold back end of file. The dup2 copies on 0, 1 and 2 do not
    // carry the flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    SpawnVectors v(argv, env);

    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv must begin with the program's path.
    const int rc = ::posix_spawn(&pid, v.args[0], &fa, nullptr, v.args.data(), v.envp.data());
    // The parent also gives up the child's ends: as long as it held out[1] or err[1] itself, the
    // reads below would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // A child that exits without reading all of its input must fail its
    // own test, not end the test program with SIGPIPE.
    static const bool pipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)pipeSignalIgnored;
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 200 ms brings a silent child back to the deadline check. A timeout
        // and an interrupted poll both just go round again.
        if (::poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed write end may report POLLHUP without POLLIN; the read is still needed,
            // since its 0 is what retires the stream.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream keeps its slot and index
                // 0 still means standard output.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // A stream still open here means the deadline passed. The killed child has no exit status, so
    // exitCode stays -1, but the output read so far is kept.
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace fenn::test

namespace fenn::test {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks for the text in the raw bytes, where NUL separates the arguments and variables. A process
// whose files cannot be read, or that ended meanwhile, reads as empty and is not found.
std::set<pid_t> processesNaming(const std::string& text) {
    std::set<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries such as "self" or "meminfo" are no processes, and std::stoi would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* part : {"cmdline", "environ"}) {
            if (readFile(entry.path() / part).find(text) != std::string::npos) found.insert(std::stoi(name));
        }
    }
    return found;
}

}  // namespace fenn::test

namespace fenn::test {

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& argv,
                                                            const std::map<std::string, std::string>& env,
                                                            const std::string& outputFile, bool ownGroup) {
    // Appending: a program may open its output anew (/dev/stdout) beside
    // the descriptor it was given, and neither must write over the other.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    SpawnVectors v(argv, env);
    // The constructor is private, out of reach of std::make_unique.
    std::unique_ptr<BackgroundProcess> p(new BackgroundProcess);
    p->outputFile_ = outputFile;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t interrupts;
    if (ownGroup) {
        // As a terminal starts a command: Ctrl-C and Ctrl-\ do their
        // default, even where this test was started with them ignored.
        sigemptyset(&interrupts);
        sigaddset(&interrupts, SIGINT);
        sigaddset(&interrupts, SIGQUIT);
        posix_spawnattr_setsigdefault(&attr, &interrupts);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        // Group 0 means a new group whose id is the child's own pid, which is what lets
        // signalGroup find it from pid_.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    const int rc = ::posix_spawn(&p->pid_, v.args[0], &fa, &attr, v.args.data(), v.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out);
    ::close(in);
    if (rc != 0) return nullptr;
    return p;
}

BackgroundProcess::~BackgroundProcess() { stop(2); }

// Reads the file from its start at each call and stops at about 1 MiB, so waitFor cannot find text
// that comes later than that.
std::string BackgroundProcess::output() const {
    std::string text;
    const int fd = ::open(outputFile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Text printed before the call counts too. The program's end is not noticed: if it exits without
// printing the text, this waits out the whole timeout.
bool BackgroundProcess::waitFor(const std::string& text, int timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        ::usleep(20000);
    }
    return false;
}

// A negative pid addresses a group, and the group has this id only when started with `ownGroup`.
// The check matters: with pid_ at -1 the call would signal process 1.
void BackgroundProcess::signalGroup(int signal) const {
    if (pid_ > 0) ::kill(-pid_, signal);
}

void BackgroundProcess::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::optional<int> BackgroundProcess::waitExit(int timeoutSeconds) {
    if (pid_ < 0) return std::nullopt;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    // Still running: pid_ is kept, so that a later stop, kill or waitExit can deal with it.
    if (done == 0) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives 0 only to a program that handles SIGTERM and exits by itself; one that dies of the signal
// gives -1, as does one already waited for.
int BackgroundProcess::stop(int graceSeconds) {
    if (pid_ < 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The last question after the deadline catches a condition that came true during the final sleep,
// and with `seconds` at 0 it is the only one.
bool eventually(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

}  // namespace fenn::test
