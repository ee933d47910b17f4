/*
 * Makes two connected channels from a local socket pair, so that bytes written to one end are read
 * at the other. Reads and writes go through one helper, which races the socket operation against a
 * timer set from the deadline stored for that direction. The deadline is taken when an operation
 * starts, so setting it later affects only the next one.
 */
#include "socket_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace fenn::transfers::testing {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

class SocketChannel : public Channel {
public:
    explicit SocketChannel(Socket s) : socket_(std::move(s)) {}

    asio::awaitable<Status> write(std::string_view bytes) override {
        co_return co_await bounded(writeDeadline_, [&]() {
            return asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        });
    }

    asio::awaitable<Status> readExactly(std::span<char> into) override {
        co_return co_await bounded(readDeadline_, [&]() {
            return asio::async_read(socket_, asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
        });
    }

    void setReadDeadline(Deadline d) override { readDeadline_ = d; }
    void setWriteDeadline(Deadline d) override { writeDeadline_ = d; }
    void close() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    template <class Op>
    asio::awaitable<Status> bounded(Deadline deadline, Op op) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(socket_.get_executor());
        // A default Deadline means none was set. The race still needs a timer, so it gets one a
        // day away.
        if (deadline == Deadline{}) {
            timer.expires_after(std::chrono::hours(24));
        } else {
            timer.expires_at(deadline);
        }
        // The side that finishes first cancels the other; index 1 is the timer. as_tuple matters
        // here: a socket error thrown as an exception would not count as finishing, and the race
        // would go on until the timer.
        auto done = co_await (op() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (done.index() == 1) co_return fail(Error("i/o timeout"));
        auto [ec, n] = std::get<0>(done);
        if (ec) co_return fail(Error::fromCode(std::error_code(ec.value(), std::generic_category())));
        co_return Status{};
    }

    Socket socket_;
    Deadline readDeadline_{};
    Deadline writeDeadline_{};
};

}  // namespace

std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> channelPair(asio::any_io_executor executor) {
    Socket a(executor), b(executor);
    asio::local::connect_pair(a, b);
    return {std::make_unique<SocketChannel>(std::move(a)), std::make_unique<SocketChannel>(std::move(b))};
}

}  // namespace fenn::transfers::testing
