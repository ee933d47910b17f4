#include "net/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <set>
#include <vector>
#include <mutex>
#include <unordered_map>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/context_async.hpp"
#include "net/connection.hpp"
#include "net/http_parser.hpp"
#include "net/url.hpp"
#include "net/websocket_internal.hpp"

namespace fenn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Stream;

namespace {

// Makes an awaited operation hand back its error_code as a value instead of throwing, so
// disconnects and timeouts are dealt with at the point where they occur.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

class Exchange : public ServerExchange {
public:
    Exchange(ServerRequest request, std::shared_ptr<Stream> stream, std::shared_ptr<detail::UpgradeRequest> raw,
             std::string early)
        : request_(std::move(request)), stream_(std::move(stream)), raw_(std::move(raw)), early_(std::move(early)) {}

    const ServerRequest& request() const override { return request_; }

    asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Context ctx, size_t readMessageMax) override {
        if (!request_.websocketUpgrade) co_return fail(Error("WebSocket accept: not an upgrade request"));
        if (accepted_) co_return fail(Error("WebSocket accept: already accepted"));
        // Set before the handshake is awaited, so a second call is turned away even while the
        // first is running. It stays set when the handshake fails: serveConnection then writes no
        // HTTP response, whatever the handler returns.
        accepted_ = true;
        co_return co_await detail::acceptWebSocket(std::move(ctx), stream_, raw_, readMessageMax, std::move(early_));
    }

    bool accepted() const { return accepted_; }

private:
    ServerRequest request_;
    std::shared_ptr<Stream> stream_;
    std::shared_ptr<detail::UpgradeRequest> raw_;
    std::string early_;  // bytes read past an upgrade request
    bool accepted_ = false;
};

std::string reasonFor(int status) {
    return std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

ServerResponse refusal(int status) {
    return ServerResponse{status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + reasonFor(status) + "\"}"};
}

// The status that answers a request whose reading failed, or 0 when the
// connection just ended (the peer left, or was too slow) and nothing is
// owed.
int statusForReadError(const error_code& ec, bool headerDone, bool gotSome) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    // The buffer is bounded: a header that outgrows it is too large, a
    // chunk-size line or trailer that does is malformed.
    if (ec == http::error::buffer_overflow) return headerDone ? 400 : 431;
    // An error before any byte of the request arrived is a connection that ended between requests,
    // so it gets no answer. What is left below is a request that began and could not be parsed.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == http::error::partial_message || !gotSome)
        return 0;
    return 400;
}

}  // namespace

// Returns a copy of the first match in the order of the list; later headers of the same name are
// not seen here.
std::optional<std::string> ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (detail::equalsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, ServerOptions o, ServerHandler h)
        : executor(std::move(ex)),
          options(std::move(o)),
          handler(std::move(h)),
          acceptor(asio::make_strand(executor)) {}

    asio::any_io_executor executor;
    ServerOptions options;
    ServerHandler handler;
    tcp::acceptor acceptor;
    std::optional<ssl::context> tls;
    uint16_t port = 0;

    std::mutex mutex;
    bool stopped = false;
    uint64_t nextId = 0;
    uint64_t nextTurn = 0;
    size_t connectionCap = 0;

    // Where a connection stands, for choosing which to close when the caps
    // are reached. A connection that never completed a request costs its
    // owner nothing but a handshake, so those go first; then those idle
    // between requests of a keep-alive; never one whose request is being
    // handled or that became a WebSocket.
    enum Stage : int { kUnserved = 0, kBetweenRequests = 1, kBusy = 2 };
    struct Slot {
        std::string address;
        Stage stage = kUnserved;
        uint64_t turn = 0;  // when it entered its stage: lower is older
        std::function<void()> close;
    };
    using Queue = std::set<std::pair<uint64_t, uint64_t>>;  // (turn, id), oldest first
    struct Peer {
        size_t open = 0;
        std::array<Queue, 2> evictable;
    };
    // Admitted connections not yet released or evicted (under `mutex`).
    std::unordered_map<uint64_t, Slot> slots;
    std::unordered_map<std::string, Peer> peers;
    std::array<Queue, 2> evictable;

    // Takes a slot out of the counts; its owner is told to close.
    std::function<void()> evictLocked(uint64_t id) {
        auto it = slots.find(id);
        Slot& slot = it->second;
        Peer& peer = peers[slot.address];
        if (slot.stage != kBusy) {
            evictable[slot.stage].erase({slot.turn, id});
            peer.evictable[slot.stage].erase({slot.turn, id});
        }
        std::function<void()> close = std::move(slot.close);
        if (--peer.open == 0) peers.erase(slot.address);
        slots.erase(it);
        return close;
    }

    // The oldest connection a queue pair offers, unserved ones first.
    static std::optional<uint64_t> oldest(const std::array<Queue, 2>& queues) {
        for (const Queue& q : queues) {
            if (!q.empty()) return q.begin()->second;
        }
        return std::nullopt;
    }

    // Counts a new connection in, making room by closing the oldest
    // connections that are not being served when a cap is reached; says
    // no when there is nothing to close.
    std::optional<uint64_t> admit(const std::string& address, std::function<void()> close) {
        std::vector<std::function<void()>> evicted;
        std::optional<uint64_t> admitted;
        {
            std::lock_guard lock(mutex);
            if (stopped) return std::nullopt;
            auto mine = peers.find(address);
            if (mine != peers.end() && mine->second.open >= options.maxConnectionsPerAddress) {
                const auto victim = oldest(mine->second.evictable);
                if (!victim) return std::nullopt;
                evicted.push_back(evictLocked(*victim));
            }
            if (slots.size() >= connectionCap) {
                const auto victim = oldest(evictable);
                if (!victim) return std::nullopt;
                evicted.push_back(evictLocked(*victim));
            }
            const uint64_t id = ++nextId;
            const uint64_t turn = ++nextTurn;
            slots.emplace(id, Slot{address, kUnserved, turn, std::move(close)});
            Peer& peer = peers[address];
            ++peer.open;
            evictable[kUnserved].insert({turn, id});
            peer.evictable[kUnserved].insert({turn, id});
            admitted = id;
        }
        for (auto& c : evicted) c();
        return admitted;
    }

    // Moves a connection to another stage; false when it was evicted
    // meanwhile (its close is on its way).
    bool enter(uint64_t id, Stage stage) {
        std::lock_guard lock(mutex);
        auto it = slots.find(id);
        if (it == slots.end()) return false;
        Slot& slot = it->second;
        Peer& peer = peers[slot.address];
        if (slot.stage != kBusy) {
            evictable[slot.stage].erase({slot.turn, id});
            peer.evictable[slot.stage].erase({slot.turn, id});
        }
        slot.stage = stage;
        slot.turn = ++nextTurn;
        if (stage != kBusy) {
            evictable[stage].insert({slot.turn, id});
            peer.evictable[stage].insert({slot.turn, id});
        }
        return true;
    }

    void release(uint64_t id) {
        std::lock_guard lock(mutex);
        if (slots.contains(id)) (void)evictLocked(id);
    }

    void stop() {
        std::vector<std::function<void()>> all;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
            for (auto& [id, slot] : slots) all.push_back(slot.close);
        }
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
        });
        for (auto& close : all) close();
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        // Each connection gets a strand of its own, unless the server was
        // given a strand: then every connection shares it (a server on one
        // thread whose sockets pass messages to each other, which then
        // need no hop from one strand to another).
        const bool shared = executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
        for (;;) {
            asio::any_io_executor strand = shared ? executor : asio::make_strand(executor);
            auto [ec, socket] = co_await acceptor.async_accept(strand, tuple);
            if (ec) {
                if (!acceptor.is_open()) co_return;
                // Out of descriptors and the like: do not spin.
                asio::steady_timer pause(executor, std::chrono::milliseconds(50));
                (void)co_await pause.async_wait(tuple);
                continue;
            }
            error_code ignored;
            const auto remote = socket.remote_endpoint(ignored);
            std::string address = ignored ? std::string() : remote.address().to_string();
            socket.set_option(tcp::no_delay(true), ignored);
            auto stream = std::make_shared<Stream>(std::move(socket));
            const auto id = admit(address, [strand, stream] { asio::post(strand, [stream] { stream->close(); }); });
            if (!id) {
                stream->close();
                continue;
            }
            asio::co_spawn(strand, serve(std::move(stream), std::move(address), *id), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Stream> stream, std::string remoteAddress, uint64_t id) {
        auto self = shared_from_this();
        struct Release {
            Impl* impl;
            uint64_t id;
            ~Release() { impl->release(id); }
        } release{this, id};
        try {
            co_await serveConnection(std::move(stream), remoteAddress, id);
        } catch (...) {
            // A handler that throws loses its connection, nothing more.
        }
    }

    // Waits for the connection's first byte, at most firstByteTimeout,
    // and keeps what came in `buffer`. False when nothing came.
    asio::awaitable<bool> firstByte(const std::shared_ptr<Stream>& stream, asio::any_io_executor strand,
                                    const std::function<void()>& closer, beast::flat_buffer& buffer) {
        const Context root;
        const Context limit = withTimeout(root, strand, options.firstByteTimeout);
        auto reg = detail::postOnCancel(limit, strand, closer);
        error_code ec;
        size_t n = 0;
        if (stream->tls()) {
            // With TLS up, readiness of the raw socket would prove nothing: it may signal a record
            // without application data, and decrypted bytes may already wait inside the TLS layer.
            // So a real read is made, and its bytes stay in the buffer for the parser.
            std::tie(ec, n) = co_await stream->async_read_some(buffer.prepare(1024), tuple);
            buffer.commit(n);
        } else {
            // Before a TLS handshake nothing may be consumed: only wait.
            std::tie(ec) = co_await stream->socket().async_wait(tcp::socket::wait_read, tuple);
        }
        // The closer is withdrawn before the context is cancelled; the other way round, ending the
        // timer would itself set off the closer and close a healthy stream. A false result is
        // taken to mean that the deadline came first. The other timed steps follow the same
        // pattern.
        const bool clean = reg.withdraw();
        limit.cancel();
        co_return clean && !ec;
    }

    asio::awaitable<void> serveConnection(std::shared_ptr<Stream> stream, const std::string& remoteAddress,
                                          uint64_t id) {
        auto strand = co_await asio::this_coro::executor;
        {
            std::lock_guard lock(mutex);
            if (stopped) co_return;
        }
        const std::function<void()> closer = [stream] { stream->close(); };
        const Context root;

        beast::flat_buffer buffer(headerLimit() + detail::kFramingSlackBytes);
        if (tls) {
            if (!co_await firstByte(stream, strand, closer, buffer)) {
                stream->close();
                co_return;
            }
            stream->startServerTls(*tls);
            const Context limit = withTimeout(root, strand, options.requestTimeout);
            auto reg = detail::postOnCancel(limit, strand, closer);
            auto [hec] = co_await stream->tls()->async_handshake(ssl::stream_base::server, tuple);
            const bool clean = reg.withdraw();
            limit.cancel();
            if (hec || !clean) {
                stream->close();
                co_return;
            }
        }

        for (;;) {
            if (buffer.size() == 0 && !co_await firstByte(stream, strand, closer, buffer)) {
                stream->close();
                co_return;
            }
            detail::BoundedParser<true> parser;
            parser.header_limit(static_cast<uint32_t>(headerLimit()));
            parser.body_limit(options.maxBodyBytes);
            std::string body;
            int status = 0;
            const Context limit = withTimeout(root, strand, options.requestTimeout);
            auto reg = detail::postOnCancel(limit, strand, closer);
            auto [rec, n] = co_await http::async_read_header(*stream, buffer, parser, tuple);
            if (!rec) status = framingRefusal(parser);
            if (!rec && status == 0 && !parser.is_done()) {
                // The body limit bounds what a chunked body adds up to, so
                // the window never fills.
                const auto length = parser.content_length();
                body.resize(length ? static_cast<size_t>(*length) : options.maxBodyBytes);
                parser.data = body.data();
                parser.size = body.size();
                std::tie(rec, n) = co_await http::async_read(*stream, buffer, parser, tuple);
                body.resize(body.size() - parser.size);
            }
            const bool clean = reg.withdraw();
            limit.cancel();
            if (!clean) co_return;
            // Served from here on (also a refusal): not what a cap closes.
            if (!enter(id, kBusy)) {
                stream->close();
                co_return;
            }
            if (rec) status = statusForReadError(rec, parser.is_header_done(), parser.got_some());
            if (rec || status != 0) {
                if (status != 0 && co_await write(stream, strand, closer, refusal(status), false))
                    co_await linger(stream, strand, closer);
                stream->close();
                co_return;
            }

            auto upgrade = std::make_shared<detail::UpgradeRequest>();
            upgrade->method_string(parser.method);
            upgrade->target(parser.target);
            upgrade->version(parser.version);
            ServerRequest request;
            request.method = parser.method;
            request.target = parser.target;
            for (auto& [name, value] : parser.headers) upgrade->insert(name, value);
            request.headers = std::move(parser.headers);
            request.body = std::move(body);
            request.remoteAddress = remoteAddress;
            request.websocketUpgrade = beast::websocket::is_upgrade(*upgrade);
            const bool keepAlive = parser.keep_alive() && !request.websocketUpgrade;

            std::string early = request.websocketUpgrade ? beast::buffers_to_string(buffer.data()) : std::string();
            auto exchange = std::make_shared<Exchange>(std::move(request), stream, upgrade, std::move(early));
            ServerResponse response;
            try {
                response = co_await handler(exchange);
            } catch (const std::exception&) {
                response = ServerResponse{500, {{"Content-Type", "application/json"}}, "{\"error\":\"Internal Server Error\"}"};
            }
            if (exchange->accepted()) co_return;
            if (!co_await write(stream, strand, closer, response, keepAlive) || !keepAlive ||
                !enter(id, kBetweenRequests)) {
                stream->close();
                co_return;
            }
        }
    }

    // Headers stay well below the 64 KiB at which a field would no longer
    // fit the WebSocket accept's request record.
    size_t headerLimit() const { return std::min<size_t>(options.maxHeaderBytes, 32 * 1024); }

    // A request whose framing this server will not read, by its status;
    // 0 for one it will.
    static int framingRefusal(const detail::BoundedParser<true>& parser) {
        // Repeated Transfer-Encoding headers are judged as one joined value, so a coding list
        // split over several lines gets the same verdict as one on a single line.
        const std::string coding = parser.joined("Transfer-Encoding");
        bool hasCoding = false;
        bool hasLength = false;
        for (const auto& [name, value] : parser.headers) {
            hasCoding = hasCoding || detail::equalsIgnoreCase(name, "Transfer-Encoding");
            hasLength = hasLength || detail::equalsIgnoreCase(name, "Content-Length");
        }
        if (!hasCoding) return 0;
        // Both headers together give two answers to where the body ends. Picking one could leave
        // the rest of the body to be read as the next request, so the request is refused.
        if (hasLength) return 400;
        switch (detail::requestTransferCoding(coding)) {
            case detail::TransferCoding::Chunked: return 0;
            case detail::TransferCoding::NotFinal: return 400;
            case detail::TransferCoding::Unsupported: return 501;
        }
        return 400;
    }

    // After a refusal, the rest of what the client sent is still arriving:
    // closing at once would reset the connection and could take the answer
    // with it. Read and drop a bounded amount for a short while first.
    asio::awaitable<void> linger(const std::shared_ptr<Stream>& stream, asio::any_io_executor strand,
                                 const std::function<void()>& closer) {
        co_await detail::lingerBeforeClose(*stream, Context(), strand, closer, 1024 * 1024, std::chrono::seconds(2));
    }

    asio::awaitable<bool> write(std::shared_ptr<Stream> stream, asio::any_io_executor strand,
                                std::function<void()> closer, ServerResponse response, bool keepAlive) {
        http::response<http::string_body> message;
        message.version(11);
        message.result(static_cast<unsigned>(response.status));
        message.reason(reasonFor(response.status));
        // insert() adds a field without replacing one of the same name, so a handler can send
        // several Set-Cookie headers.
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        message.body() = std::move(response.body);
        // Runs after the body and the handler's headers are in place, so that the Content-Length
        // sent is computed from the actual body and replaces one the handler may have set.
        message.prepare_payload();
        message.keep_alive(keepAlive);
        const Context root;
        const Context limit = withTimeout(root, strand, options.requestTimeout);
        auto reg = detail::postOnCancel(limit, strand, closer);
        auto [ec, n] = co_await http::async_write(*stream, message, tuple);
        const bool clean = reg.withdraw();
        limit.cancel();
        co_return !ec && clean;
    }
};

namespace {

#ifdef _WIN32
// Windows has no per-process descriptor limit to raise; sockets are bounded
// by memory.
size_t currentDescriptorLimit() { return 65536; }
#else
size_t currentDescriptorLimit() {
    rlimit limit{};
    // An unlimited or unreadable limit is reported as 65,536, which gives start() a finite number
    // to work with.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<size_t>(limit.rlim_cur);
}
#endif

}  // namespace

// start() reads the limit once to fix its connection cap, so raising it helps a server only when
// done before start().
size_t raiseDescriptorLimit() {
#ifdef _WIN32
    return currentDescriptorLimit();
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // With a soft limit of 1,024 and a hard limit of 4,096 the soft one becomes 4,096; with an
        // unlimited hard one, 65,536. A soft limit already at or above the target is not lowered.
        const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    // Read again rather than assumed, because a failed setrlimit is ignored and leaves the old
    // limit in force.
    return currentDescriptorLimit();
#endif
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    if (impl_) impl_->stop();
}

void HttpServer::stop() { impl_->stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

bool HttpServer::tls() const { return impl_->tls.has_value(); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, ServerOptions options,
                                                      ServerHandler handler) {
    if (options.certFile.empty() != options.keyFile.empty())
        return fail(Error("HTTPS needs both a certificate file and a key file"));
    auto impl = std::make_shared<Impl>(executor, std::move(options), std::move(handler));
    const ServerOptions& o = impl->options;
    // Descriptors for files, the store and outgoing connections stay free.
    constexpr size_t reserve = 64;
    const size_t available = currentDescriptorLimit();
    // A limit of 1,024 leaves 960 connections. At 128 or below the reserve would take half or
    // more, so the limit is halved instead: 100 gives 50. maxConnections applies when it is
    // smaller.
    impl->connectionCap = std::min(o.maxConnections, available > 2 * reserve ? available - reserve : available / 2);

    if (!o.certFile.empty()) {
        try {
            impl->tls.emplace(ssl::context::tls_server);
        } catch (const std::exception&) {
            return fail(Error("TLS is not available"));
        }
        error_code ec;
        impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                               ec);
        if (!ec) impl->tls->use_certificate_chain_file(o.certFile, ec);
        if (ec) return fail(Error::fromCode(ec, "Could not load the certificate " + o.certFile + ": " + ec.message()));
        impl->tls->use_private_key_file(o.keyFile, ssl::context::pem, ec);
        if (ec) return fail(Error::fromCode(ec, "Could not load the private key " + o.keyFile + ": " + ec.message()));
    }

    error_code ec;
    const auto address = asio::ip::make_address(o.address, ec);
    if (ec) return fail(Error("Invalid listening address " + o.address));
    const tcp::endpoint endpoint(address, o.port);
    // IPv6 addresses get brackets in the message, since their own colons would run into the port.
    const std::string where = endpoint.address().is_v6()
                                  ? "[" + o.address + "]:" + std::to_string(o.port)
                                  : o.address + ":" + std::to_string(o.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    // Has to be set before bind(), which otherwise may fail on a restart while old connections on
    // the port are still winding down. From here each step runs only if the one before succeeded,
    // and ec keeps the first error.
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::fromCode(ec, "Could not listen on " + where + ": " + ec.message()));
    // Asked of the socket rather than copied from the options, because port 0 lets the system
    // choose a free one.
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return fail(Error::fromCode(ec, "Could not listen on " + where + ": " + ec.message()));
    // Spawned last, when the port, the cap and TLS are final: the connections read them without
    // taking the mutex.
    asio::co_spawn(impl->acceptor.get_executor(), impl->acceptLoop(), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace fenn::net
