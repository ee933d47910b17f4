// A lock for coroutines on one strand: the WebSocket frame layer allows one
// read and one write at a time, and callers may overlap more than that.
// Waiters are served in the order they came. Internal to src/net.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace fenn::net::detail {

class StrandLock {
public:
    class Guard {
    public:
        explicit Guard(StrandLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard(const Guard&) = delete;
        ~Guard() { release(); }
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        void release() {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        StrandLock* lock_;
    };

    bool busy() const { return held_; }

    // Must be awaited on the strand every user of the lock runs on.
    boost::asio::awaitable<Guard> acquire();

private:
    void unlock();

    bool held_ = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace fenn::net::detail
