// The asynchronous side of Context: deadlines driven by an executor's timer,
// and an awaitable that completes when a context is cancelled.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"

namespace fenn {

// A child of `parent` that is also cancelled, with errDeadlineExceeded, at
// `deadline`. The timer runs on `executor` and stops once the child is
// cancelled or gone.
Context withDeadline(const Context& parent, boost::asio::any_io_executor executor,
                     std::chrono::steady_clock::time_point deadline);
Context withTimeout(const Context& parent, boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration timeout);

// Completes when `ctx` is cancelled, or when the awaiting coroutine itself
// is cancelled (so it can stand on one side of a race).
boost::asio::awaitable<void> cancelledWait(Context ctx);

}  // namespace fenn
