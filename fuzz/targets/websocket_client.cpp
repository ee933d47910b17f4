// The WebSocket frame reader as a client: a raw loopback server answers the
// opening handshake, sends the input as its frames and ends its side. The
// client reads up to kMaxReads messages, echoing each, then closes. What
// it reads and how the reading ends must be what the plain reading in
// support/frames.cpp says, and its echoes must reach the far end as
// masked frames carrying the same messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/websocket.hpp"
#include "support/harness.hpp"
#include "support/websocket_check.hpp"

namespace {

using namespace fenn;
using namespace fenn::fuzz;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The far end: answers the handshake, sends the frames, and returns what
// the client sent after its handshake.
asio::awaitable<std::string> server(std::string_view frames) {
    auto [ec, socket] = co_await loopbackAcceptor().async_accept(tuple);
    if (ec) violated("accepting the client's connection", ec.message());
    const std::string head = co_await readHead(socket);
    FENN_FUZZ_CHECK(!head.empty(), "the client sent no opening handshake");
    std::string bytes =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        acceptKeyFor(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
    bytes.append(frames);
    // Read while writing: the client echoes while the frames still arrive.
    co_return co_await sendAndReadToEnd(socket, bytes);
}

asio::awaitable<WebSocketRun> client() {
    net::WebSocketOptions options;
    options.proxy = std::nullopt;
    const std::string url = "ws://127.0.0.1:" + std::to_string(loopbackAcceptor().local_endpoint().port()) + "/";
    auto socket = co_await net::WebSocket::dial(Context(), url, {}, options);
    if (!socket) violated("the opening handshake failed", socket.error().text());
    co_return co_await readAndEcho(**socket);
}

asio::awaitable<std::tuple<std::string, WebSocketRun>> both(std::string_view frames) {
    co_return co_await (server(frames) && client());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frames(reinterpret_cast<const char*>(data), size);
    // The codec alone first, in pieces of a size the input picks: it must
    // read the bytes as the plain reading does wherever they were cut.
    checkDecoder(frames, /*fromServer=*/true, size == 0 ? 1 : 1 + data[0] % 16);
    auto [sent, run] = runBounded(both(frames), 10s, "a WebSocket client reading server frames");
    checkRun(run, frames, sent, /*fromServer=*/true);
    return 0;
}
