/*
 * Waits for a request header on each loopback connection, then writes a fixed answer: head, a
 * repeated fill byte, tail, with no framing added. `start` gives the service a callback that runs
 * `answer` once per connection, so there is no second request on a connection. Writes go through
 * `send`, which adds to a counter that `bytesWritten` may read from another thread. The free
 * functions at the end are a blocking client and independent of the server.
 */
#include "support/raw_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback.hpp"

namespace fenn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawHttpServer::State {
    RawAnswer answer;
    std::atomic<uint64_t> written{0};
    // Last, so that it is destroyed first and its thread is gone before the answer and the
    // counter.
    detail::LoopbackService service;
};

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> send(tcp::socket& socket, std::atomic<uint64_t>& written, const char* data, size_t size) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data, size), tuple);
    // Also counts the part of a write that went out before it failed. These are bytes the local
    // socket accepted; some may still be in system buffers.
    written += n;
    co_return !ec;
}

asio::awaitable<void> answer(RawHttpServer::State& state, tcp::socket socket) {
    detail::LoopbackService::CloseGuard guard(state.service, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    // Limits the header to 64 KiB: without a blank line by then the read fails and the connection
    // closes unanswered.
    asio::streambuf request(64 * 1024);
    auto [ec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", tuple);
    if (ec) co_return;
    const RawAnswer& a = state.answer;
    if (!co_await send(socket, state.written, a.head.data(), a.head.size())) co_return;
    // One block serves all writes: 150000 fill bytes go out as 65536, 65536 and 18928.
    const std::string block(64 * 1024, a.fill);
    for (uint64_t left = a.fillBytes; left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        if (!co_await send(socket, state.written, block.data(), piece)) co_return;
        left -= piece;
    }
    if (!co_await send(socket, state.written, a.tail.data(), a.tail.size())) co_return;
    boost::system::error_code ignored;
    // Closes the sending side only. Closing outright with unread input, such as a request body,
    // can reset the connection and lose the tail.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read to the end before the connection goes.
    char sink[256];
    for (;;) {
        auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), tuple);
        if (rec) break;
    }
}

}  // namespace

Result<std::unique_ptr<RawHttpServer>> RawHttpServer::start(RawAnswer answer) {
    auto state = std::make_unique<State>();
    state->answer = std::move(answer);
    State* raw = state.get();
    // The qualified name is needed because the parameter `answer` hides the function.
    auto st = raw->service.start([raw](tcp::socket socket) { return fenn::test::answer(*raw, std::move(socket)); });
    if (!st) return fail(st.error());
    return std::unique_ptr<RawHttpServer>(new RawHttpServer(std::move(state)));
}

RawHttpServer::RawHttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
RawHttpServer::~RawHttpServer() { state_->service.stop(); }

uint16_t RawHttpServer::port() const { return state_->service.port(); }
std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}
uint64_t RawHttpServer::bytesWritten() const { return state_->written.load(); }

tcp::socket connectFrom(asio::io_context& io, const char* from, uint16_t port) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // Port 0 leaves the choice of the local port to the system.
    socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return socket;
}

std::string readToEnd(tcp::socket& socket) {
    std::string out;
    char buffer[4096];
    // A failed read returns 0 and appends nothing, so what came before is kept. A normal close and
    // an error end the loop alike.
    for (boost::system::error_code ec; !ec;) out.append(buffer, socket.read_some(asio::buffer(buffer), ec));
    return out;
}

}  // namespace fenn::test
