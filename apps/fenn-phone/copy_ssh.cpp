/*
 * Runs local programs with captured output, and on top of that runs shell scripts on a paired
 * computer through one shared ssh connection. SshLink::open first has this program fetch the host
 * key into a known-hosts file, then starts a background ssh master; each run is a short ssh client
 * that goes through the master's control socket. `masterUp_` ties these together: a failed run
 * clears it, and the next run calls startMaster, which keeps a master that still answers or starts
 * a new one. Destroying the link asks the master to exit.
 */
#include "copy_ssh.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

extern char** environ;

namespace fenn::phone {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ssh reports its own failures (the connection, authentication, the
// control socket) with this status; the scripts run remotely never use it.
constexpr int kSshFailed = 255;
// An abandoned shared connection (this program killed) ends this long
// after its last command.
constexpr const char* kPersistSeconds = "60";
// Limits on how long opening a link may wait for its two steps, the master's start and the host
// key.
constexpr auto kMasterTimeout = 90s;
constexpr auto kKnownHostsTimeout = 60s;
constexpr size_t kMasterLogTail = 2048;

// The sole owner of a descriptor, with -1 for none. Declaring the moves rules out copies, so two
// owners cannot close the same number.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// With O_CLOEXEC a child keeps just the ends that are duplicated onto 0, 1 and 2. If it inherited
// the write end of its own input as well, it would never see that input end.
Status makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return failErrno(errno);
    readEnd = Fd(p[0]);
    writeEnd = Fd(p[1]);
    return {};
}

// Returns -1 both when the wait fails and when a signal ended the process, so a real exit status
// of 0 to 255 cannot be confused with either.
int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for `pid` until `deadline`; kills it then. Its exit status, or
// nullopt when it had to be killed.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
    // Polls every 20 ms. The process is looked at before the clock, so one that has already ended
    // gives its status even when the deadline has passed.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Collects the killed process so that it does not remain as a zombie.
            waitExit(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The last `limit` bytes of a file of ours.
std::string tail(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // For a log of 5000 bytes and a limit of 2048, reading starts at 2952; a shorter file is
        // read from 0.
        const off_t from = st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
        out.resize(static_cast<size_t>(st.st_size - from));
        const ssize_t n = ::pread(fd, out.data(), out.size(), from);
        // Shrinks to what was really read, as the file may have changed since fstat; a failed read
        // gives an empty text.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return trimmed(std::move(out));
}

// Spawns argv[0] from PATH with `actions`, in a process group of its own
// when `ownGroup` is set.
int spawn(pid_t* pid, const posix_spawn_file_actions_t* actions, char* const* args, bool ownGroup) {
    // posix_spawnp returns the error number instead of setting errno, so callers build their error
    // from the return value.
    if (!ownGroup) return ::posix_spawnp(pid, args[0], actions, nullptr, args, environ);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group named by its own pid. A Ctrl-C at the
    // terminal goes to the foreground group and so does not reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = ::posix_spawnp(pid, args[0], actions, &attributes, args, environ);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

// ssh expands %-tokens in the ProxyCommand before the shell sees it.
std::string escapePercent(std::string_view text) {
    // Doubles each percent sign: "50%" becomes "50%%", which ssh turns back into "50%".
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

// Makes one shell word of the text. Inside single quotes only the quote itself is special, so it
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', which still counts as an argument.
std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Feeds the input and drains both outputs in one poll loop, then collects the exit status. An exit
// code other than 0 is still a result, which the caller must check; an error means the program
// could not be run, was stopped, ran too long or wrote too much.
Result<Captured> runProgram(const RunSpec& spec) {
    if (spec.argv.empty()) return fail(Error("Nothing to run"));
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (auto ok = makePipe(outRead, outWrite); !ok) return fail(ok.error());
    if (auto ok = makePipe(errRead, errWrite); !ok) return fail(ok.error());
    // Without input the child reads /dev/null, so it cannot wait on the terminal.
    const bool feed = !spec.input.empty();
    if (feed) {
        if (auto ok = makePipe(inRead, inWrite); !ok) return fail(ok.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed)
        posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
    std::vector<char*> args;
    // The pointers borrow the strings in `spec.argv`, which outlive the spawn; posix_spawnp takes
    // non-const pointers but does not write through them.
    for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = spawn(&pid, &actions, args.data(), spec.ownProcessGroup);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here before the loop. While this process held a write end of
    // the output pipes, reading them would never reach the end.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) return fail(Error::wrap("Could not run " + spec.argv[0], Error::fromErrno(rc)));
    // A blocking write of a large input could wait for a child that is itself waiting for its
    // output to be read, and neither would move on.
    if (feed) ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

    Captured result;
    std::string failure;
    size_t written = 0;
    const auto deadline = Clock::now() + spec.timeout;
    // Runs until both outputs reach their end, not until the child exits: output still in a pipe
    // is read first, and a descendant that keeps a pipe open keeps the loop going until the
    // deadline.
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            failure = "did not finish in time";
            break;
        }
        if (spec.stopWhen && spec.stopWhen->load()) {
            failure = "was stopped";
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        // Positions in `fds`, or -1 for a stream already closed. With the output closed and the
        // other two open, errAt is 0, inAt is 1 and count is 2.
        int outAt = -1, errAt = -1, inAt = -1;
        if (outRead.fd >= 0) fds[outAt = static_cast<int>(count++)] = {outRead.fd, POLLIN, 0};
        if (errRead.fd >= 0) fds[errAt = static_cast<int>(count++)] = {errRead.fd, POLLIN, 0};
        if (inWrite.fd >= 0) fds[inAt = static_cast<int>(count++)] = {inWrite.fd, POLLOUT, 0};
        // Waits at most a second at a time so that `stopWhen` is noticed on a quiet stream.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            failure = "could not be watched";
            break;
        }
        if (ready <= 0) continue;
        char buffer[65536];
        // Tests for any event, not just POLLIN: a hangup has to lead to the read that returns 0
        // and closes the stream.
        if (outAt >= 0 && fds[outAt].revents != 0) {
            const ssize_t n = ::read(outRead.fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::string_view piece(buffer, static_cast<size_t>(n));
                // With a callback the pieces are passed on as they arrive; `result.out` stays
                // empty and `outLimit` does not apply.
                if (spec.onOutput) {
                    if (!spec.onOutput(piece)) {
                        failure = "was stopped";
                        break;
                    }
                } else if (result.out.size() + piece.size() > spec.outLimit) {
                    failure = "wrote more than expected";
                    break;
                } else {
                    result.out += piece;
                }
            } else if (n == 0 || errno != EINTR) {
                outRead.reset();
            }
        }
        if (errAt >= 0 && fds[errAt].revents != 0) {
            const ssize_t n = ::read(errRead.fd, buffer, sizeof buffer);
            if (n > 0) {
                // Text beyond the limit is read and dropped instead of failing the run; left
                // unread, it would fill the pipe and block the child.
                if (result.err.size() < kMaxErrorBytes)
                    result.err.append(buffer, std::min(static_cast<size_t>(n), kMaxErrorBytes - result.err.size()));
            } else if (n == 0 || errno != EINTR) {
                errRead.reset();
            }
        }
        if (inAt >= 0 && fds[inAt].revents != 0) {
            const ssize_t n = ::write(inWrite.fd, spec.input.data() + written, spec.input.size() - written);
            // A write may take just part of the input; `written` marks where the next one starts.
            // Closing the pipe after the last byte is what tells the child its input has ended.
            if (n > 0) written += static_cast<size_t>(n);
            // A reader that went away reads no more; what it made of the
            // missing input shows in its exit status.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == spec.input.size()) inWrite.reset();
        }
    }
    // A child may close both outputs before it has read its input; closing the pipe lets it see
    // the end instead of waiting for more.
    inWrite.reset();
    if (!failure.empty()) {
        ::kill(pid, SIGKILL);
        waitExit(pid);
        return fail(Error(spec.argv[0] + " " + failure));
    }
    // The outputs have ended, so the exit should be near; five seconds past the deadline are
    // allowed for it before the child is killed.
    const auto exit = waitUntil(pid, deadline + 5s);
    if (!exit) return fail(Error(spec.argv[0] + " did not finish in time"));
    result.exitCode = *exit;
    return result;
}

Result<std::unique_ptr<SshLink>> SshLink::open(SshTarget target, std::string scratch, std::string label) {
    std::unique_ptr<SshLink> link(new SshLink());
    link->target_ = std::move(target);
    // The label keeps the files of links that share a scratch directory apart, so it must differ
    // between them.
    link->knownHosts_ = scratch + "/" + label + ".known_hosts";
    link->controlPath_ = scratch + "/" + label + ".socket";
    link->masterLog_ = scratch + "/" + label + ".log";

    // The line `known-hosts` writes only after the server proved it holds
    // the key pinned at pairing; it is the one host key ssh will accept.
    RunSpec fetch;
    // This has to succeed before the master starts, because the ssh arguments name the file it
    // writes and accept no host that is not in it.
    fetch.argv = {link->target_.self, "--profile", link->target_.profileDir, "known-hosts", link->target_.deviceID,
                  "--out", link->knownHosts_};
    fetch.timeout = kKnownHostsTimeout;
    fetch.ownProcessGroup = link->target_.ownProcessGroup;
    auto fetched = runProgram(fetch);
    if (!fetched)
        return fail(Error::wrap("Could not fetch the SSH host key of " + link->target_.name, fetched.error()));
    if (fetched->exitCode != 0)
        return fail(Error("Could not fetch the SSH host key of " + link->target_.name + ": " + trimmed(fetched->err)));
    if (auto ok = link->startMaster(); !ok) return fail(ok.error());
    return link;
}

SshLink::~SshLink() { closeMaster(); }

std::vector<std::string> SshLink::baseArguments() const {
    // The command passes through ssh and then a shell, so it is quoted for the shell first and has
    // its percent signs doubled last. A profile in "/a b%" is passed as '/a b%%' and reaches the
    // shell as '/a b%'.
    const std::string proxy = escapePercent(shellQuote(target_.self) + " --profile " + shellQuote(target_.profileDir) +
                                            " ssh-proxy " + target_.deviceID);
    // Shared by the master and the commands, so both name the same control socket. BatchMode makes
    // ssh fail where it would ask for a password, and the global known-hosts file is replaced by
    // /dev/null so that system-wide entries do not count.
    std::vector<std::string> args{"ssh",
                                  "-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=yes",
                                  "-o", "UserKnownHostsFile=" + knownHosts_,
                                  "-o", "GlobalKnownHostsFile=/dev/null",
                                  "-o", "UpdateHostKeys=no",
                                  "-o", "ProxyCommand=" + proxy,
                                  "-o", "ControlPath=" + controlPath_,
                                  "-l", target_.user};
    for (const auto& identity : target_.identities) {
        args.push_back("-i");
        // ssh expands percent tokens in identity paths as well.
        args.push_back(escapePercent(identity));
    }
    return args;
}

Status SshLink::startMaster() {
    struct stat st {};
    if (::lstat(controlPath_.c_str(), &st) == 0) {
        // Still there after a failed command: keep it if its master answers.
        RunSpec check;
        check.argv = {"ssh", "-o", "ControlPath=" + controlPath_, "-O", "check", target_.deviceID};
        check.timeout = 10s;
        check.ownProcessGroup = target_.ownProcessGroup;
        // Otherwise the socket is removed below: with a file already at that path, a new ssh would
        // not set itself up as master.
        if (auto r = runProgram(check); r && r->exitCode == 0) {
            masterUp_ = true;
            return {};
        }
        ::unlink(controlPath_.c_str());
    }
    std::vector<std::string> argv = baseArguments();
    for (const char* a : {"-o", "ControlMaster=yes", "-o"}) argv.push_back(a);
    argv.push_back(std::string("ControlPersist=") + kPersistSeconds);
    // -f returns once the connection is authenticated and leaves the master
    // in the background; its ProxyCommand keeps the log as standard error,
    // so nothing of ours is held open by it.
    for (const char* a : {"-f", "-N", "-T"}) argv.push_back(a);
    argv.push_back(target_.deviceID);

    // Appending lets a restarted master add to the log without overwriting what an earlier one
    // wrote.
    const int log = ::open(masterLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log < 0) return fail(Error::wrap("Could not create " + masterLog_, Error::fromErrno(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = spawn(&pid, &actions, args.data(), target_.ownProcessGroup);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    if (rc != 0) return fail(Error::wrap("Could not run ssh", Error::fromErrno(rc)));
    // With -f, this is the exit of the ssh in the foreground; the master lives on in the
    // background under another pid.
    const auto exit = waitUntil(pid, Clock::now() + kMasterTimeout);
    if (!exit) return fail(Error("The SSH connection to " + target_.name + " did not open in time"));
    if (*exit != 0) {
        // ssh wrote its reason to the log, not to a pipe, so the end of the log serves as the
        // error text.
        const std::string why = tail(masterLog_, kMasterLogTail);
        return fail(Error("Could not open an SSH connection to " + target_.name + (why.empty() ? "" : ": " + why)));
    }
    masterUp_ = true;
    return {};
}

void SshLink::closeMaster() {
    // Cleared before the request, so a second call does nothing. The outcome of the request is
    // ignored: a master that misses it ends by itself through ControlPersist once idle.
    if (!masterUp_) return;
    masterUp_ = false;
    RunSpec exit;
    exit.argv = {"ssh", "-o", "ControlPath=" + controlPath_, "-O", "exit", target_.deviceID};
    exit.timeout = 10s;
    exit.ownProcessGroup = target_.ownProcessGroup;
    (void)runProgram(exit);
}

// The caller's `spec` supplies input, limits, timeout and callbacks; its argv and process group
// are overwritten here.
Result<Captured> SshLink::run(std::string_view script, const std::vector<std::string>& args, RunSpec spec) {
    if (!masterUp_) {
        if (auto ok = startMaster(); !ok) return fail(ok.error());
    }
    // The login shell sees only quoted words: the script, then each
    // argument, which `sh` hands the script as "$1", "$2"...
    std::string command = "sh -c " + shellQuote(script) + " sh";
    for (const auto& a : args) command += " " + shellQuote(a);
    spec.argv = baseArguments();
    spec.ownProcessGroup = target_.ownProcessGroup;
    // ControlMaster=no makes this ssh a client of the existing socket and not a new master. -T
    // asks for no terminal, which could alter the bytes of the output.
    for (const char* a : {"-o", "ControlMaster=no", "-T"}) spec.argv.push_back(a);
    spec.argv.push_back(target_.deviceID);
    spec.argv.push_back(command);
    auto result = runProgram(spec);
    if (!result) {
        // A timeout or a stop by the caller ends up here too, though the master may be fine; the
        // next run finds that out through the check in startMaster.
        masterUp_ = false;
        return fail(Error::wrap("SSH to " + target_.name + " failed", result.error()));
    }
    // Other exit codes belong to the remote script and go back to the caller in the result.
    if (result->exitCode == kSshFailed) {
        masterUp_ = false;
        const std::string why = trimmed(result->err);
        return fail(Error("SSH to " + target_.name + " failed" + (why.empty() ? "" : ": " + why)));
    }
    return result;
}

}  // namespace fenn::phone
