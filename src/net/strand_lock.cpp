/*
 * Passes a coroutine lock from holder to holder, each waiter parked on a timer set never to expire
 * by itself.
 */
#include "net/strand_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenn::net::detail {

namespace asio = boost::asio;

asio::awaitable<StrandLock::Guard> StrandLock::acquire() {
    if (!held_) {
        held_ = true;
        co_return Guard(this);
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    // unlock() hands the lock over by cancelling the timer.
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Guard(this);
}

void StrandLock::unlock() {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // held_ stays true through the handover, so an acquire() that runs before the woken waiter
    // resumes queues up behind it.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
}

}  // namespace fenn::net::detail
