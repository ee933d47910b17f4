/*
 * Runs an accept loop and its connections as coroutines on one thread, and lets other threads end
 * them. `start` binds, queues the loop and launches the thread. Live connections keep close
 * actions in `closers_`, which has no lock because only the service thread touches it while
 * running; `closeAll` and `stop` therefore post their work there and wait.
 */
#include "support/loopback.hpp"

#include <future>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenn::test::detail {

using tcp = asio::ip::tcp;

Status LoopbackService::start(ConnectionFn onConnection) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::fromCode(ec, "test server: listen on 127.0.0.1: " + ec.message()));
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return fail(Error::fromCode(ec, "test server: " + ec.message()));
    // Queued before the thread starts, since `run` returns at once when there is no work.
    asio::co_spawn(io_, acceptLoop(std::move(onConnection)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return {};
}

asio::awaitable<void> LoopbackService::acceptLoop(ConnectionFn onConnection) {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // `stop` closes the acceptor, which fails the pending accept. Other errors are
            // retried.
            if (!acceptor_.is_open()) co_return;
            continue;
        }
        ++accepted_;
        // Answers go out in several writes; without this, delayed ACKs add
        // 40 ms to every exchange on a reused connection.
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        asio::co_spawn(io_, onConnection(std::move(socket)), asio::detached);
    }
}

LoopbackService::CloseGuard::CloseGuard(LoopbackService& service, std::function<void()> close)
    : service_(service), id_(++service.nextCloser_) {
    service_.closers_.emplace(id_, std::move(close));
}

LoopbackService::CloseGuard::~CloseGuard() { service_.closers_.erase(id_); }

// Must not be called on the service thread, which would wait for itself.
void LoopbackService::closeAll() {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        std::vector<std::function<void()>> actions;
        // Copied first, so an action that alters `closers_` cannot upset the iteration.
        for (const auto& [id, fn] : closers_) actions.push_back(fn);
        for (const auto& fn : actions) fn();
        done.set_value();
    });
    done.get_future().wait();
}

void LoopbackService::stop() {
    // Makes a repeated stop harmless, such as the destructor's after an explicit one.
    if (!thread_.joinable()) return;
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (const auto& [id, fn] : closers_) fn();
        done.set_value();
    });
    done.get_future().wait();
    // Coroutines still suspended are not resumed after this; their frames go with `io_`.
    io_.stop();
    thread_.join();
}

}  // namespace fenn::test::detail
