// The HTTP server's request reading: a raw loopback client sends the input
// as it is and ends its side; HttpServer serves it with a handler that
// answers every request (and accepts WebSocket upgrades, reading one
// message). Whatever the bytes, the server must hand the handler only
// well-formed requests, answer with complete HTTP/1.1 responses and close
// the connection, never crash, hang or grow; and a plain request must
// still be served afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/server.hpp"
#include "support/harness.hpp"

namespace {

using namespace fenn;
using namespace fenn::fuzz;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxBodyBytes = 4096;

bool isTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// What a handler is promised about every request it is given.
void checkRequest(const net::ServerRequest& request) {
    FENN_FUZZ_CHECK(isToken(request.method), request.method);
    FENN_FUZZ_CHECK(!request.target.empty(), "empty target");
    for (unsigned char c : request.target) FENN_FUZZ_CHECK(c > 0x20 && c != 0x7F, request.target);
    for (const auto& [name, value] : request.headers) {
        FENN_FUZZ_CHECK(isToken(name), name);
        FENN_FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, value);
    }
    FENN_FUZZ_CHECK(request.body.size() <= kMaxBodyBytes, std::to_string(request.body.size()));
}

asio::awaitable<net::ServerResponse> handle(std::shared_ptr<net::ServerExchange> exchange) {
    const net::ServerRequest& request = exchange->request();
    checkRequest(request);
    if (request.websocketUpgrade) {
        auto socket = co_await exchange->acceptWebSocket(Context(), 1024);
        if (socket) (void)co_await (*socket)->readMessage(Context());
        co_return net::ServerResponse{};
    }
    net::ServerResponse response;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = request.method + " " + std::to_string(request.body.size());
    co_return response;
}

net::HttpServer& server() {
    static net::HttpServer* const running = [] {
        net::ServerOptions options;
        options.maxBodyBytes = kMaxBodyBytes;
        // The client always ends its side, so a server that waits for
        // more is already wrong; short limits keep such a run from
        // passing as slow rather than stuck.
        options.firstByteTimeout = 3s;
        options.requestTimeout = 3s;
        auto started = net::HttpServer::start(loop().get_executor(), options, handle);
        if (!started) violated("the server did not start", started.error().text());
        return started->release();
    }();
    return *running;
}

// Sends `request`, ends our side and returns everything the server sent
// until it closed.
asio::awaitable<std::string> exchange(std::string_view request) {
    tcp::socket socket(loop());
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server().port());
    auto [ec] = co_await socket.async_connect(at, tuple);
    if (ec) violated("connecting to the server", ec.message());
    co_return co_await sendAndReadToEnd(socket, request);
}

// The answers must be whole HTTP/1.1 responses, one after another, each
// with its Content-Length; a 101 hands the rest to the WebSocket.
void checkAnswers(std::string_view answers) {
    while (!answers.empty()) {
        FENN_FUZZ_CHECK(answers.starts_with("HTTP/1.1 ") && answers.size() >= 13, answers);
        const std::string_view code = answers.substr(9, 3);
        const size_t end = answers.find("\r\n\r\n");
        FENN_FUZZ_CHECK(end != std::string_view::npos, answers);
        if (code == "101") return;
        const std::string_view head = answers.substr(0, end + 2);
        const size_t at = head.find("\r\nContent-Length: ");
        FENN_FUZZ_CHECK(at != std::string_view::npos, head);
        const size_t length = std::stoul(std::string(head.substr(at + 18, head.find("\r\n", at + 18) - at - 18)));
        FENN_FUZZ_CHECK(answers.size() - end - 4 >= length, answers);
        answers.remove_prefix(end + 4 + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const std::string answers = runBounded(exchange(request), 10s, "the server reading a request");
    checkAnswers(answers);

    // Whatever came before, the server still serves (no connection or
    // descriptor left behind, no cap exhausted).
    static uint64_t runs = 0;
    if (++runs % 256 == 0) {
        const std::string plain = "GET /alive HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        const std::string answer = runBounded(exchange(plain), 10s, "the server answering a plain request");
        FENN_FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 "), answer);
    }
    return 0;
}
