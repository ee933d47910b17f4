#include "app/gtk/instance_linux.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace fenn::app {

namespace {

constexpr std::string_view kRaise = "raise\n";
// A raise request is tiny; a peer gets this many bytes and this long.
constexpr size_t kMaxRequest = 64;
constexpr auto kRequestTime = std::chrono::seconds(1);
// A second launch may find the lock taken before the first instance
// listens: it tries to connect for about a second.
constexpr int kConnectAttempts = 10;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

Error platformError(std::string text, int errnum) { return Error::wrap(std::move(text), Error::fromErrno(errnum)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Best effort: the first instance may be gone or busy; this launch exits
// either way, as a second launch on Windows does when FindWindow fails.
void askToRaise(const std::string& path) {
    const sockaddr_un addr = socketAddress(path);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.get() < 0) return;
        timeval timeout{1, 0};
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            (void)::send(s.get(), kRaise.data(), kRaise.size(), MSG_NOSIGNAL);
            return;
        }
        if (errno != ENOENT && errno != ECONNREFUSED) return;
        std::this_thread::sleep_for(kConnectPause);
    }
}

// Reads one request from `fd`: at most 64 bytes, within a second, up to the
// first newline. False when it is not exactly "raise\n" or `stop` fires.
bool readRaise(int fd, int stop) {
    char buf[kMaxRequest];
    size_t len = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
    while (len < sizeof buf) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || fds[1].revents != 0) return false;
        ssize_t n = ::read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        if (std::memchr(buf, '\n', len) != nullptr) break;
    }
    return std::string_view(buf, len) == kRaise;
}

}  // namespace

Result<std::string> runtimeDirectory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::string(xdg);
    return privateDirectory("/tmp/fenn-companion-" + std::to_string(::getuid()));
}

Result<std::string> privateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(platformError("Could not create the directory " + path, errno));
    // Opened without following links, so the checks below are about the
    // directory itself and not whatever a link points to.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        int e = errno;
        if (e == ELOOP || e == ENOTDIR) return fail(platformError(path + " is not a directory", e));
        return fail(platformError("Could not open the directory " + path, e));
    }
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return fail(platformError("Could not read the directory " + path, errno));
    if (st.st_uid != ::geteuid()) return fail(Error(path + " belongs to another user"));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
        return fail(platformError("Could not make " + path + " private", errno));
    return path;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string directory,
                                                                std::function<void()> onRaise) {
    if (directory.empty()) return fail(Error("No runtime directory for the single-instance lock"));
    const std::string lockPath = directory + "/fenn-companion.lock";
    const std::string socketPath = directory + "/fenn-companion.sock";
    if (socketPath.size() >= sizeof(sockaddr_un{}.sun_path))
        return fail(Error("The runtime directory's path is too long: " + directory));

    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(platformError("Could not create the lock " + lockPath, errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            askToRaise(socketPath);
            return std::unique_ptr<SingleInstance>();
        }
        return fail(platformError("Could not take the lock " + lockPath, e));
    }

    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lockFd_ = lock.release();
    self->onRaise_ = std::move(onRaise);

    // Holding the lock, any socket file left here is a dead instance's.
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
        return fail(platformError("Could not remove the old socket " + socketPath, errno));
    self->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (self->listenFd_ < 0) return fail(platformError("Could not create the instance socket", errno));
    const sockaddr_un addr = socketAddress(socketPath);
    if (::bind(self->listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(platformError("Could not bind the instance socket " + socketPath, errno));
    self->boundPath_ = socketPath;
    if (::listen(self->listenFd_, 8) != 0) return fail(platformError("Could not listen on " + socketPath, errno));
    self->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->stopFd_ < 0) return fail(platformError("Could not create the instance's stop signal", errno));

    try {
        self->thread_ = std::thread([p = self.get()] { p->serve(); });
    } catch (const std::system_error& e) {
        return fail(Error::fromCode(e.code(), "Could not start the instance's listener"));
    }
    return self;
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        Fd peer(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
            // Out of descriptors, for instance: do not spin on a listener
            // that stays readable.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(kConnectPause);
            continue;
        }
        bool raise = readRaise(peer.get(), stopFd_);
        if (raise && onRaise_) onRaise_();
    }
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        // An eventfd write of one fails only when interrupted.
        const uint64_t one = 1;
        while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    // Removed before the lock is released, so a new instance's socket is
    // never the one removed.
    if (!boundPath_.empty()) ::unlink(boundPath_.c_str());
    if (stopFd_ >= 0) ::close(stopFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace fenn::app
