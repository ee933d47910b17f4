// The WebSocket frame reader as a server: a raw loopback client sends a
// valid opening handshake with the input right behind it (so the first
// frames arrive with the request, as an eager client's do) and ends its
// side. Our HttpServer accepts the upgrade; the handler reads up to
// kMaxReads messages, echoing each, then closes. Frames from a client must
// be masked; what is read and how the reading ends must match the plain
// reading in support/frames.cpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/server.hpp"
#include "support/harness.hpp"
#include "support/websocket_check.hpp"

namespace {

using namespace fenn;
using namespace fenn::fuzz;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kHandshake =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Where the handler leaves the run of the current input.
std::atomic<std::promise<WebSocketRun>*> pending{nullptr};

asio::awaitable<net::ServerResponse> handle(std::shared_ptr<net::ServerExchange> exchange) {
    std::promise<WebSocketRun>* slot = pending.exchange(nullptr);
    if (slot == nullptr) violated("a connection nobody made reached the server");
    auto socket = co_await exchange->acceptWebSocket(Context(), net::kMaxMessageBytes);
    if (!socket) violated("a valid opening handshake was refused", socket.error().text());
    WebSocketRun run = co_await readAndEcho(**socket);
    socket->reset();
    slot->set_value(std::move(run));
    co_return net::ServerResponse{};
}

net::HttpServer& server() {
    static net::HttpServer* const running = [] {
        auto started = net::HttpServer::start(loop().get_executor(), net::ServerOptions{}, handle);
        if (!started) violated("the server did not start", started.error().text());
        return started->release();
    }();
    return *running;
}

// The far end: returns the frames the server sent after its answer.
asio::awaitable<std::string> client(std::string_view request) {
    tcp::socket socket(loop());
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server().port());
    auto [ec] = co_await socket.async_connect(at, tuple);
    if (ec) violated("connecting to the server", ec.message());
    const std::string sent = co_await sendAndReadToEnd(socket, request);
    const size_t head = sent.find("\r\n\r\n");
    FENN_FUZZ_CHECK(sent.starts_with("HTTP/1.1 101 ") && head != std::string::npos, sent);
    co_return sent.substr(head + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frames(reinterpret_cast<const char*>(data), size);
    // The codec alone first, in pieces of a size the input picks: it must
    // read the bytes as the plain reading does wherever they were cut.
    checkDecoder(frames, /*fromServer=*/false, size == 0 ? 1 : 1 + data[0] % 16);
    std::string request(kHandshake);
    request.append(frames);
    (void)server();
    std::promise<WebSocketRun> handled;
    auto future = handled.get_future();
    pending.store(&handled);
    const std::string sent = runBounded(client(request), 10s, "a WebSocket server reading client frames");
    if (future.wait_for(10s) != std::future_status::ready) violated("the handler did not finish");
    checkRun(future.get(), frames, sent, /*fromServer=*/false);
    return 0;
}
