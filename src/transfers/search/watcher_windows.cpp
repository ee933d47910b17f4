// The watcher on Windows: one directory handle per watched directory, each
// with an overlapped ReadDirectoryChangesW outstanding, all completing on
// one I/O completion port that a thread of the watcher's own waits on. The
// thread only raises a flag and wakes the waiter on the executor; what
// changed is never read, only that something did.
#include <windows.h>

#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text_windows.hpp"
#include "transfers/search/watcher.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;

std::unexpected<Error> failLast() { return failWindows(GetLastError()); }

// Changes of the entries inside: names, sizes, times and attributes.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// The completion key that tells the thread to finish.
constexpr ULONG_PTR kStopKey = 0;

// What the thread tells the waiter. Shared with the wake-ups it posts, which
// may run after the watcher is gone; `timer` is touched only on the
// executor and is null once the watcher is closed.
struct Signal {
    std::atomic<bool> changed{false};
    std::atomic<bool> failed{false};
    asio::steady_timer* timer = nullptr;
};

class ChangesWatcher final : public DirectoryWatcher {
public:
    ChangesWatcher(asio::any_io_executor executor, HANDLE port)
        : executor_(executor), port_(port), timer_(executor), signal_(std::make_shared<Signal>()) {
        timer_.expires_at(asio::steady_timer::time_point::max());
        signal_->timer = &timer_;
        thread_ = std::thread([this, port] { run(port); });
    }
    ~ChangesWatcher() override { close(); }

    Status add(const std::string& fullPath) override {
        std::lock_guard lock(mutex_);
        if (closed_.load()) return failErrno(EBADF);
        if (byPath_.contains(fullPath)) return {};
        auto path = wide(fullPath);
        if (!path || path->empty()) return failErrno(EINVAL);
        // The paths come with "/" between the home's path and the names
        // below it; a "\\?\" path takes only backslashes.
        for (wchar_t& c : *path) {
            if (c == L'/') c = L'\\';
        }
        // The directory itself, never what a link there points to.
        HANDLE dir = CreateFileW(
            path->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (dir == INVALID_HANDLE_VALUE) return failLast();
        auto watch = std::make_unique<Watch>();
        watch->dir = dir;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(dir, &info)) {
            const DWORD e = GetLastError();
            CloseHandle(dir);
            return failWindows(e);
        }
        // A name swapped for a link or a file since the scan read it is
        // refused rather than watched.
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(dir);
            return failWindows(ERROR_DIRECTORY);
        }
        if (CreateIoCompletionPort(dir, port_, reinterpret_cast<ULONG_PTR>(watch.get()), 0) == nullptr) {
            const DWORD e = GetLastError();
            CloseHandle(dir);
            return failWindows(e);
        }
        if (const DWORD e = issue(*watch); e != ERROR_SUCCESS) {
            CloseHandle(dir);
            return failWindows(e);
        }
        Watch* w = watch.get();
        all_.emplace(w, std::move(watch));
        byPath_.emplace(fullPath, w);
        return {};
    }

    void remove(const std::string& fullPath) override {
        std::lock_guard lock(mutex_);
        auto it = byPath_.find(fullPath);
        if (it == byPath_.end()) return;
        Watch* w = it->second;
        byPath_.erase(it);
        drop(*w);
    }

    asio::awaitable<Event> next() override {
        for (;;) {
            if (closed_.load()) co_return Event::Closed;
            if (signal_->changed.exchange(false)) co_return Event::Change;
            if (signal_->failed.exchange(false)) co_return Event::Error;
            // Woken by a cancel: from the thread's wake-up or from close().
            auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_.exchange(true)) return;
            byPath_.clear();
            std::vector<Watch*> all;
            for (auto& [w, owned] : all_) all.push_back(w);
            for (Watch* w : all) drop(*w);
        }
        // The thread leaves once every cancelled read has come back, so no
        // read can still write into a freed buffer. Should the stop packet
        // not go out, closing the port ends the thread's wait instead.
        if (!PostQueuedCompletionStatus(port_, 0, kStopKey, nullptr)) {
            CloseHandle(std::exchange(port_, nullptr));
        }
        if (thread_.joinable()) thread_.join();
        if (port_ != nullptr) CloseHandle(port_);
        {
            std::lock_guard lock(mutex_);
            // Reads whose end never came back may still write into their
            // buffers: those are left allocated, never freed.
            for (auto& [w, owned] : all_) (void)owned.release();
            all_.clear();
        }
        signal_->timer = nullptr;
        timer_.cancel();
    }

private:
    struct Watch {
        HANDLE dir = INVALID_HANDLE_VALUE;
        OVERLAPPED overlapped{};
        // What changed is never read; a change that does not fit still
        // completes the read (with nothing in it), which is all that counts.
        std::array<DWORD, 1024> buffer{};
        bool pending = false;  // a read is outstanding
        bool dropped = false;  // removed or closed: freed once no read is outstanding
    };

    // Starts the next read of `w`; the error, or ERROR_SUCCESS.
    DWORD issue(Watch& w) {
        w.overlapped = OVERLAPPED{};
        if (!ReadDirectoryChangesW(w.dir, w.buffer.data(), static_cast<DWORD>(w.buffer.size() * sizeof(DWORD)), FALSE,
                                   kFilter, nullptr, &w.overlapped, nullptr))
            return GetLastError();
        w.pending = true;
        return ERROR_SUCCESS;
    }

    // Under the lock.
    void drop(Watch& w) {
        w.dropped = true;
        if (w.pending) {
            // Its read comes back to the thread as aborted, which frees it.
            (void)CancelIoEx(w.dir, &w.overlapped);
            return;
        }
        discard(w);
    }

    // Under the lock.
    void discard(Watch& w) {
        CloseHandle(w.dir);
        all_.erase(&w);
    }

    void notify(std::atomic<bool>& flag) {
        // One wake-up for any number of changes until the waiter takes them.
        if (flag.exchange(true)) return;
        asio::post(executor_, [signal = signal_] {
            if (signal->timer != nullptr) signal->timer->cancel();
        });
    }

    // Waits on its own copy of the port's handle: close() may close it.
    void run(HANDLE port) {
        bool stopping = false;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping && all_.empty()) return;
            }
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (overlapped == nullptr) {
                if (ok && key == kStopKey) {
                    stopping = true;
                    continue;
                }
                // The port itself failed: nothing more will ever come.
                notify(signal_->failed);
                return;
            }
            std::lock_guard lock(mutex_);
            Watch& w = *reinterpret_cast<Watch*>(key);
            w.pending = false;
            if (w.dropped) {
                discard(w);
                continue;
            }
            // Success, also with nothing in the buffer (more changes than
            // it holds), and an explicit overflow are changes; anything else
            // (the directory deleted, the volume gone) ends this watch.
            if (error == ERROR_SUCCESS || error == ERROR_NOTIFY_ENUM_DIR) {
                notify(signal_->changed);
                if (issue(w) == ERROR_SUCCESS) continue;
            }
            notify(signal_->failed);
        }
    }

    asio::any_io_executor executor_;
    HANDLE port_;
    asio::steady_timer timer_;
    std::shared_ptr<Signal> signal_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    std::map<Watch*, std::unique_ptr<Watch>> all_;
    std::map<std::string, Watch*> byPath_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create(asio::any_io_executor executor) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) return failLast();
    return std::unique_ptr<DirectoryWatcher>(new ChangesWatcher(executor, port));
}

Result<std::string> directoryPath(const Root& root) {
    HANDLE h = reinterpret_cast<HANDLE>(root.handle());
    // A volume without a drive letter has only its GUID name.
    for (DWORD volume : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_GUID}}) {
        std::wstring path(MAX_PATH, L'\0');
        DWORD n =
            GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | volume);
        if (n >= path.size()) {
            path.resize(n);
            n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                          FILE_NAME_NORMALIZED | volume);
            if (n >= path.size()) return failWindows(ERROR_INSUFFICIENT_BUFFER);
        }
        if (n == 0) {
            if (volume == VOLUME_NAME_DOS) continue;
            return failLast();
        }
        path.resize(n);
        auto text = narrow(path);
        if (!text) return failErrno(EINVAL);
        return std::move(*text);
    }
    return failWindows(ERROR_PATH_NOT_FOUND);
}

}  // namespace fenn::transfers
