#include "support/connect_proxy.hpp"

#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "support/loopback.hpp"

namespace fenn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an operation return its error code as the first element of a tuple instead of throwing,
// hence the bindings with ec first.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// May be called more than once for a socket, by both pumps and by the close guards; closing a
// closed socket does no harm.
void closeSocket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Copies until either side ends, then ends both.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), tuple);
        if (rec) break;
        // async_write finishes only when all n bytes are out or an error occurs, so the buffer is
        // free for the next read.
        auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), tuple);
        if (wec) break;
    }
    // Closing both sockets also fails the pending read of the pump for the other direction, so
    // that one ends too. A client that stops sending therefore loses the rest of the reply.
    closeSocket(*from);
    closeSocket(*to);
}

// Searches from the right, so the colons inside an address such as "[::1]:443" do not matter.
std::optional<uint16_t> portOf(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned value = 0;
    const char* first = target.data() + colon + 1;
    const char* last = target.data() + target.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // The port must be all of the text after the colon: "host:" has no digits, "host:443x" leaves
    // a rest, and "host:0" and "host:70000" are out of range.
    if (ec != std::errc() || end != last || value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

struct TestConnectProxy::State {
    mutable std::mutex mutex;
    std::vector<Request> requests;
    // Last: its thread and connections end before the rest goes away.
    detail::LoopbackService service;

    asio::awaitable<void> serve(tcp::socket accepted) {
        auto client = std::make_shared<tcp::socket>(std::move(accepted));
        auto upstream = std::make_shared<tcp::socket>(service.io());
        // Each guard gives the service a way to close a socket that a coroutine may be waiting on.
        // The callbacks hold shared pointers, so the sockets exist whenever they run.
        detail::LoopbackService::CloseGuard clientGuard(service, [client] { closeSocket(*client); });
        detail::LoopbackService::CloseGuard upstreamGuard(service, [upstream] { closeSocket(*upstream); });

        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        auto [ec, n] = co_await http::async_read_header(*client, buffer, parser, tuple);
        if (ec) co_return;
        const auto& message = parser.get();
        // Captures by reference, which holds because each call is awaited at once inside serve().
        // False means that the client is gone.
        auto answer = [&](std::string_view text) -> asio::awaitable<bool> {
            auto [wec, written] = co_await asio::async_write(*client, asio::buffer(text.data(), text.size()), tuple);
            co_return !wec;
        };
        // Refused before anything is recorded, so other methods do not count in connectRequests().
        if (message.method() != http::verb::connect) {
            co_await answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        const std::string target(message.target());
        {
            // Recorded before the port is checked or dialled, so failed attempts count too. The
            // lock ends before the next co_await: a mutex must not stay held across a suspension,
            // as the coroutine may resume on another thread.
            std::lock_guard lock(mutex);
            requests.push_back({target, std::string(message[http::field::proxy_authorization])});
        }
        const auto port = portOf(target);
        if (!port) {
            co_await answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        auto [cec] = co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port),
                                                      tuple);
        if (cec) {
            co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        if (!co_await answer("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
        // Reading the header may also have taken in the first tunnelled bytes. They go upstream
        // before the pumps start, or they would be lost.
        if (buffer.size() != 0) {
            auto [wec, written] = co_await asio::async_write(*upstream, buffer.data(), tuple);
            if (wec) co_return;
        }
        // One direction runs on its own, holding shared pointers to both sockets. The other is
        // awaited here, which keeps serve() and its guards in place meanwhile.
        asio::co_spawn(service.io(), pump(upstream, client), asio::detached);
        co_await pump(client, upstream);
    }
};

Result<std::unique_ptr<TestConnectProxy>> TestConnectProxy::start() {
    auto state = std::make_unique<State>();
    // Stays valid when the unique_ptr is moved into the proxy below, since the State itself does
    // not move.
    State* raw = state.get();
    auto started = state->service.start([raw](tcp::socket socket) { return raw->serve(std::move(socket)); });
    if (!started) return fail(started.error());
    return std::unique_ptr<TestConnectProxy>(new TestConnectProxy(std::move(state)));
}

TestConnectProxy::TestConnectProxy(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Stops the service while State is still whole, because running connections use its mutex and its
// list.
TestConnectProxy::~TestConnectProxy() { state_->service.stop(); }

uint16_t TestConnectProxy::port() const { return state_->service.port(); }

std::string TestConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int TestConnectProxy::connectRequests() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->requests.size());
}

// Returns a copy made under the lock, as further connections may add to the list at any time.
std::vector<TestConnectProxy::Request> TestConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace fenn::test
