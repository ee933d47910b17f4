#include "core/context_async.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace fenn {

Context withDeadline(const Context& parent, asio::any_io_executor executor,
                     std::chrono::steady_clock::time_point deadline) {
    Context ctx = parent.child();
    // The timer lives on a strand so the cancel posted from whatever thread
    // cancels the context never races the timer's own handler.
    auto strand = asio::make_strand(executor);
    auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
    std::weak_ptr<Context::State> weak = ctx.state();
    timer->async_wait([weak, timer](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) Context(std::move(s)).cancelWith(errDeadlineExceeded);
    });
    auto stop = [timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); };
    // The registration lives as long as the context does.
    auto reg = std::make_shared<Context::Registration>(ctx.onCancel(stop));
    ctx.onRelease([stop, reg] { stop(); });
    return ctx;
}

Context withTimeout(const Context& parent, asio::any_io_executor executor, std::chrono::steady_clock::duration timeout) {
    return withDeadline(parent, std::move(executor), std::chrono::steady_clock::now() + timeout);
}

asio::awaitable<void> cancelledWait(Context ctx) {
    // A thread-safe channel carries the cancellation, from whatever thread
    // cancels, to this coroutine; the waiter's own cancellation ends the
    // receive as well.
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    auto reg = ctx.onCancel([channel] { channel->try_send(boost::system::error_code()); });
    co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace fenn
