/*
 * Runs a throwaway sshd out of one temporary directory. start() makes the directory and both key
 * pairs, then calls launch(), which picks a port, writes the config, spawns sshd and polls the
 * port until it accepts. pid_ is positive only while there is a child to stop, and launch(),
 * stop() and the destructor all rely on that. The object exists before the directory does, so an
 * early error return still cleans up through the destructor.
 */
#include "support/sshd_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace fenn::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSshd = "/usr/sbin/sshd";

// Starts `argv` with standard input from /dev/null and both outputs into
// `output` (or /dev/null when empty).
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = output.empty() ? "/dev/null" : output.c_str();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order, so descriptor 1 is already the output file when 2 is made a copy
    // of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return fail(Error::wrap("could not start " + argv[0], Error::fromErrno(rc)));
    return pid;
}

Status runQuietly(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, "");
    if (!pid) return fail(std::move(pid.error()));
    const int status = waitForExit(*pid);
    // A child killed by a signal has no exit code, so it counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error(argv[0] + " failed"));
    return {};
}

bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Result<std::unique_ptr<SshdRunner>> SshdRunner::start(std::string extraConfig) {
    std::unique_ptr<SshdRunner> r(new SshdRunner());
    r->extraConfig_ = std::move(extraConfig);
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/fenn-sshd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return failErrno(errno);
    r->dir_ = tmpl;
    r->hostKey_ = r->dir_ + "/host_ed25519";
    r->clientKey_ = r->dir_ + "/client_ed25519";

    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return fail(Error("the current account has no name"));
    r->user_ = pw->pw_name;

    for (const auto& [key, comment] : {std::pair{r->hostKey_, "fenn-test-host"}, std::pair{r->clientKey_, "fenn-test-client"}}) {
        if (auto ok = runQuietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", key});
            !ok)
            return fail(std::move(ok.error()));
    }
    {
        std::ofstream keys(r->dir_ + "/authorized_keys", std::ios::binary);
        keys << readText(r->clientKey_ + ".pub");
        if (!keys) return fail(Error("could not write authorized_keys"));
    }

    // Debian's sshd refuses to start without its privilege-separation
    // directory, which only the packaged service normally creates.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
        return fail(Error::wrap("/run/sshd is missing and cannot be created", Error::fromErrno(errno)));

    // The free port can be taken by someone else before sshd binds it.
    Status started = fail(Error("sshd did not start"));
    // Any launch failure is retried, not just a taken port; each try picks a new port and rewrites
    // the config, and the last error is the one returned.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) started = r->launch();
    if (!started) return fail(std::move(started.error()));
    return r;
}

Status SshdRunner::launch() {
    auto port = freeLoopbackPort();
    if (!port) return fail(std::move(port.error()));
    port_ = *port;

    const std::string config = dir_ + "/sshd_config";
    {
        // The block closes the stream, which flushes the config before sshd is spawned to read it.
        std::ofstream c(config, std::ios::binary | std::ios::trunc);
        // StrictModes is off because sshd would otherwise reject an authorized_keys file below the
        // world-writable /tmp. For single-valued keywords sshd keeps the first value it reads, so
        // extraConfig_, coming last, can add settings but not replace those above.
        c << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << hostKey_ << "\n"
          << "PidFile " << dir_ << "/sshd.pid\n"
          << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
          << "UsePAM no\n"
          << "StrictModes no\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "PermitRootLogin prohibit-password\n"
          << "Subsystem sftp internal-sftp\n"
          << "LogLevel VERBOSE\n"
          << extraConfig_;
        if (!c) return fail(Error("could not write " + config));
    }
    // -D keeps sshd in the foreground, so the spawned pid is the server itself and can be waited
    // for and signalled.
    auto pid = spawn({kSshd, "-D", "-f", config, "-E", logPath()}, dir_ + "/sshd.out");
    if (!pid) return fail(std::move(pid.error()));
    pid_ = *pid;

    bool exited = false;
    if (awaitReady(pid_, [this] { return accepts(port_); }, std::chrono::seconds(10), exited)) return {};
    if (exited) {
        // awaitReady has already reaped this child; forgetting the pid keeps stop() from
        // signalling a process that may have reused it.
        pid_ = -1;
        return fail(Error("sshd exited: " + readText(dir_ + "/sshd.out") + readText(logPath())));
    }
    // On a timeout the child still runs, so it is stopped before another attempt overwrites pid_.
    stop();
    return fail(Error("sshd did not accept connections: " + readText(logPath())));
}

void SshdRunner::stop() {
    // Makes repeated calls harmless and keeps -1 away from kill(), where it would signal every
    // process this account may signal.
    if (pid_ <= 0) return;
    stopChild(pid_, SIGTERM, std::chrono::seconds(5));
    pid_ = -1;
}

// sshd is stopped first so that it no longer writes into the directory being removed. The
// error_code overload reports a failed removal without throwing from the destructor.
SshdRunner::~SshdRunner() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

}  // namespace fenn::test
