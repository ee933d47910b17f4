// The watcher on Linux: one inotify descriptor, one watch per directory,
// awaited through the executor's reactor.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfers/search/watcher.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;

// Changes of the entries inside, and of the directory itself going away.
// IN_DONT_FOLLOW and IN_ONLYDIR: a name swapped for a link or a file since
// the scan read it is refused rather than watched.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyWatcher final : public DirectoryWatcher {
public:
    InotifyWatcher(asio::any_io_executor executor, int fd) : fd_(fd), descriptor_(executor, fd) {}
    ~InotifyWatcher() override { close(); }

    Status add(const std::string& fullPath) override {
        std::lock_guard lock(mutex_);
        if (closed_.load()) return failErrno(EBADF);
        const int wd = ::inotify_add_watch(fd_, fullPath.c_str(), kMask);
        if (wd < 0) return failErrno(errno);
        watches_[fullPath] = wd;
        return {};
    }

    void remove(const std::string& fullPath) override {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(fullPath);
        if (it == watches_.end()) return;
        if (!closed_.load()) (void)::inotify_rm_watch(fd_, it->second);
        watches_.erase(it);
    }

    asio::awaitable<Event> next() override {
        for (;;) {
            if (closed_.load()) co_return Event::Closed;
            auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
            if (closed_.load() || ec == asio::error::operation_aborted) co_return Event::Closed;
            if (ec) co_return Event::Error;
            switch (drain()) {
            case Drained::Change:
                co_return Event::Change;
            case Drained::Failed:
                co_return Event::Error;
            case Drained::Nothing:
                break;
            }
        }
    }

    void close() override {
        std::lock_guard lock(mutex_);
        if (closed_.exchange(true)) return;
        watches_.clear();
        boost::system::error_code ignored;
        descriptor_.close(ignored);  // closes fd_ and ends a pending wait
    }

private:
    enum class Drained { Nothing, Change, Failed };

    // Reads every queued event. Removing a watch queues IN_IGNORED for it,
    // and the service removes all of its watches before each rescan: those
    // must not count as changes, or every rescan would cause the next.
    Drained drain() {
        alignas(inotify_event) char buf[8192];
        Drained seen = Drained::Nothing;
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return seen;
                return Drained::Failed;
            }
            if (n == 0) return seen;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask != IN_IGNORED) seen = Drained::Change;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_;
    asio::posix::stream_descriptor descriptor_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    std::map<std::string, int> watches_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create(asio::any_io_executor executor) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return failErrno(errno);
    return std::unique_ptr<DirectoryWatcher>(new InotifyWatcher(executor, fd));
}

Result<std::string> directoryPath(const Root& root) {
    const std::string link = "/proc/self/fd/" + std::to_string(root.handle());
    std::string path(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n < 0) return failErrno(errno);
    if (static_cast<size_t>(n) >= path.size()) return failErrno(ENAMETOOLONG);
    path.resize(static_cast<size_t>(n));
    // A directory removed since it was opened has no path left to watch.
    if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return failErrno(ENOENT);
    return path;
}

}  // namespace fenn::transfers
