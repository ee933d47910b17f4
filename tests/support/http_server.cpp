/*
 * Accepts loopback connections, plain or TLS, parses HTTP/1.1 requests from each and writes back
 * what a handler chose, well-formed or deliberately broken. `start` builds the State, loads the
 * certificate if one is given and hands the service a callback into `serve`, which registers a
 * close action and enters `session`. That loops over read, record, handler and `respond` until one
 * of them ends the connection. All connections are coroutines on the service's one thread, so a
 * handler that blocks holds up the others too. Tests look on from their own threads, hence the
 * mutex around the request log and the atomic counter.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/loopback.hpp"

namespace fenn::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// The log is a sliding window: request 65 pushes out request 1, while `received` goes on counting.
constexpr size_t keptRequests = 64;
// Upper limit of one body write and, with chunked coding, of one chunk: 40000 bytes go out as
// 16384, 16384 and 7232.
constexpr size_t pieceBytes = 16 * 1024;

// Sizes are compared first because std::equal would otherwise read past a shorter `b`. The lambda
// takes unsigned char since std::tolower is undefined for negative values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

// A header sent with an empty value gives the same result as an absent one; look through `headers`
// to tell them apart.
std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return {};
}

// Must stay at one address while the service runs: the accept callback and the connection
// coroutines refer to it by plain pointer.
struct TestHttpServer::State {
    HttpHandler handler;
    // Set before the service starts and left alone afterwards, so it is read without a lock. Its
    // presence selects TLS in `serve` and "https" in `url`.
    std::optional<ssl::context> tls;
    std::atomic<int> received{0};
    mutable std::mutex mutex;
    std::deque<ReceivedRequest> recent;
    // Last: its thread and connections end before the rest goes away.
    detail::LoopbackService service;

    template <class Stream>
    asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
        // Completes when all bytes are written or an error occurs. `tuple` delivers the error as a
        // value, so a client that has gone away becomes false, not an exception.
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), tuple);
        co_return !ec;
    }

    // Returns false after a failed write or a stall, when the connection is of no more use. A cut
    // body still returns true, and `session` does the closing.
    template <class Stream>
    asio::awaitable<bool> respond(Stream& stream, const CannedResponse& r, bool head) {
        const auto status = static_cast<unsigned>(r.status);
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
        for (const auto& [name, value] : r.headers) text += name + ": " + value + "\r\n";
        // `fillBytes` wins when both it and `body` are set.
        const uint64_t size = r.fillBytes != 0 ? r.fillBytes : r.body.size();
        // These answers never carry a body, so they get no framing either.
        const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
        if (!bodiless) {
            // The full size is announced even if `cutAfter` or `stallAfter` ends the body early;
            // that mismatch is how the client can tell that bytes are missing.
            text += r.chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(size) + "\r\n";
        }
        if (r.close) text += "Connection: close\r\n";
        text += "\r\n";
        if (!co_await write(stream, text)) co_return false;
        // HEAD gets the same header lines, length included, but no body, and neither cut nor stall
        // applies.
        if (head || bodiless) co_return true;

        // The smallest limit wins: a body of 100 with cutAfter 40 and stallAfter 70 sends 40
        // bytes, then stalls. A limit beyond the size sends the whole body.
        const uint64_t end = std::min({size, r.cutAfter.value_or(size), r.stallAfter.value_or(size)});
        for (uint64_t sent = 0; sent < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceBytes, end - sent));
            // Filler is made piece by piece, so a huge `fillBytes` never has to fit in memory.
            std::string piece = r.fillBytes != 0 ? std::string(n, 'x') : r.body.substr(sent, n);
            if (r.chunked) {
                // Chunk sizes are hexadecimal, so 16384 bytes are announced as "4000". A 64-bit
                // size needs at most 16 digits, CRLF and the terminator, 19 characters in all.
                char prefix[24];
                std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
                piece = prefix + piece + "\r\n";
            }
            if (!co_await write(stream, piece)) co_return false;
            sent += n;
        }
        if (r.stallAfter) {
            // Hold the connection, silent, until the client or the server ends it.
            char byte;
            // The pending read is what notices the end: it fails when the client closes or a close
            // action runs. Bytes that do arrive are dropped.
            for (;;) {
                auto [rec, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), tuple);
                if (rec) co_return false;
            }
        }
        // The zero-size chunk marks a complete body. It is left out whenever `cutAfter` is set,
        // even at or beyond the full size, so the client sees an unfinished body.
        if (r.chunked && !r.cutAfter) co_return co_await write(stream, "0\r\n\r\n");
        co_return true;
    }

    template <class Stream>
    asio::awaitable<void> session(Stream& stream) {
        // Kept across requests, because one read may already take in the start of the next
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            // A Beast parser handles a single message, so each pass needs a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(16 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple);
            // The client closing between requests, a malformed request and an exceeded limit all
            // end up here, without an answer.
            if (ec) co_return;
            const auto& message = parser.get();
            ReceivedRequest request{std::string(message.method_string()), std::string(message.target()), {},
                                    message.body()};
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            // Counted and logged before the handler runs, so a request that gets no answer still
            // shows up.
            ++received;
            {
                // Released before the handler is called, which may therefore use `requests()`
                // without deadlock.
                std::lock_guard lock(mutex);
                recent.push_back(request);
                if (recent.size() > keptRequests) recent.pop_front();
            }
            const CannedResponse response = handler ? handler(request) : CannedResponse{.body = "ok"};
            if (response.action == CannedResponse::Action::CloseWithoutAnswer) co_return;
            if (response.action == CannedResponse::Action::NeverAnswer) {
                // Hold the connection until the client or the server ends it.
                char byte;
                for (;;) {
                    auto [rec, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), tuple);
                    if (rec) co_return;
                }
            }
            if (!co_await respond(stream, response, request.method == "HEAD")) co_return;
            // After a cut the client still waits for announced bytes and would take a further
            // answer for the rest of the body, so the connection has to end.
            if (response.cutAfter || response.close || !parser.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        if (!tls) {
            // Destroyed before the socket it refers to, so the close action is withdrawn while the
            // socket still exists.
            detail::LoopbackService::CloseGuard guard(service, [&socket] {
                boost::system::error_code ignored;
                socket.close(ignored);
            });
            co_await session(socket);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        // Registered ahead of the handshake, so that a client which connects and stays silent can
        // be cut off too.
        detail::LoopbackService::CloseGuard guard(service, [&stream] {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        });
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
        if (ec) co_return;
        co_await session(stream);
    }
};

Result<std::unique_ptr<TestHttpServer>> TestHttpServer::start(HttpHandler handler, std::optional<CertFiles> tls) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    if (tls) {
        boost::system::error_code ec;
        state->tls.emplace(ssl::context::tls_server);
        state->tls->use_certificate_chain_file(tls->certFile, ec);
        if (!ec) state->tls->use_private_key_file(tls->keyFile, ssl::context::pem, ec);
        if (ec) return fail(Error::fromCode(ec, "test server: certificate: " + ec.message()));
    }
    // The unique_ptr moves into the server object below, but the State itself stays put, so this
    // pointer remains valid.
    State* raw = state.get();
    auto started = state->service.start([raw](tcp::socket socket) { return raw->serve(std::move(socket)); });
    if (!started) return fail(started.error());
    return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(state)));
}

TestHttpServer::TestHttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Ends the thread while all of State is still alive.
TestHttpServer::~TestHttpServer() { state_->service.stop(); }

uint16_t TestHttpServer::port() const { return state_->service.port(); }

std::string TestHttpServer::url(std::string_view path, std::string_view host) const {
    return std::string(state_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
           std::string(path);
}

int TestHttpServer::connectionsAccepted() const { return state_->service.accepted(); }

int TestHttpServer::requestsReceived() const { return state_->received.load(); }

std::vector<ReceivedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return {state_->recent.begin(), state_->recent.end()};
}

void TestHttpServer::dropConnections() { state_->service.closeAll(); }

}  // namespace fenn::test
