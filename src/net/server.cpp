#include "net/server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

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
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/context_async.hpp"
#include "net/connection.hpp"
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

}  // namespace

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
    // Connections that are still HTTP: stop() closes them through their
    // strands. Upgraded ones belong to their sockets' owners.
    std::map<uint64_t, std::function<void()>> closers;

    uint64_t track(std::function<void()> closer) {
        std::lock_guard lock(mutex);
        closers.emplace(++nextId, std::move(closer));
        return nextId;
    }
    void untrack(uint64_t id) {
        std::lock_guard lock(mutex);
        closers.erase(id);
    }

    void stop() {
        std::map<uint64_t, std::function<void()>> all;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
            all.swap(closers);
        }
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
        });
        for (auto& [id, close] : all) close();
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        for (;;) {
            asio::any_io_executor strand = asio::make_strand(executor);
            auto [ec, socket] = co_await acceptor.async_accept(strand, tuple);
            if (ec) {
                if (!acceptor.is_open()) co_return;
                // Out of descriptors and the like: do not spin.
                asio::steady_timer pause(executor, std::chrono::milliseconds(50));
                (void)co_await pause.async_wait(tuple);
                continue;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        try {
            co_await serveConnection(std::move(socket));
        } catch (...) {
            // A handler that throws loses its connection, nothing more.
        }
    }

    asio::awaitable<void> serveConnection(tcp::socket socket) {
        auto strand = co_await asio::this_coro::executor;
        error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        const std::string remoteAddress = ec ? std::string() : remote.address().to_string();
        auto stream = std::make_shared<Stream>(std::move(socket));
        const uint64_t id = track([strand, stream] { asio::post(strand, [stream] { stream->close(); }); });
        struct Untrack {
            Impl* impl;
            uint64_t id;
            ~Untrack() { impl->untrack(id); }
        } untrack{this, id};
        {
            std::lock_guard lock(mutex);
            if (stopped) co_return;
        }
        const std::function<void()> closer = [stream] { stream->close(); };
        const Context root;

        if (tls) {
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

        beast::flat_buffer buffer;
        for (;;) {
            auto raw = std::make_shared<http::request_parser<http::string_body>>();
            raw->header_limit(static_cast<uint32_t>(options.maxHeaderBytes));
            raw->body_limit(options.maxBodyBytes);
            const Context limit = withTimeout(root, strand, options.requestTimeout);
            auto reg = detail::postOnCancel(limit, strand, closer);
            auto [rec, n] = co_await http::async_read(*stream, buffer, *raw, tuple);
            const bool clean = reg.withdraw();
            limit.cancel();
            if (!clean) co_return;
            if (rec) {
                int status = 0;
                if (rec == http::error::body_limit) status = 413;
                else if (rec == http::error::header_limit) status = 431;
                else if (rec != http::error::end_of_stream && rec != asio::error::eof &&
                         rec != asio::error::connection_reset && raw->got_some())
                    status = 400;
                if (status != 0) {
                    ServerResponse refusal{status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + reasonFor(status) + "\"}"};
                    co_await write(stream, strand, closer, refusal, false);
                }
                stream->close();
                co_return;
            }

            auto upgrade = std::make_shared<detail::UpgradeRequest>(raw->release());
            ServerRequest request;
            request.method = std::string(upgrade->method_string());
            request.target = std::string(upgrade->target());
            for (const auto& field : *upgrade)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            request.body = upgrade->body();
            request.remoteAddress = remoteAddress;
            request.websocketUpgrade = beast::websocket::is_upgrade(*upgrade);
            const bool keepAlive = upgrade->keep_alive() && !request.websocketUpgrade;

            std::string early = request.websocketUpgrade ? beast::buffers_to_string(buffer.data()) : std::string();
            auto exchange = std::make_shared<Exchange>(std::move(request), stream, upgrade, std::move(early));
            ServerResponse response;
            try {
                response = co_await handler(exchange);
            } catch (const std::exception&) {
                response = ServerResponse{500, {{"Content-Type", "application/json"}}, "{\"error\":\"Internal Server Error\"}"};
            }
            if (exchange->accepted()) co_return;
            if (!co_await write(stream, strand, closer, response, keepAlive) || !keepAlive) {
                stream->close();
                co_return;
            }
        }
    }

    asio::awaitable<bool> write(std::shared_ptr<Stream> stream, asio::any_io_executor strand,
                                std::function<void()> closer, ServerResponse response, bool keepAlive) {
        http::response<http::string_body> message;
        message.version(11);
        message.result(static_cast<unsigned>(response.status));
        message.reason(reasonFor(response.status));
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        message.body() = std::move(response.body);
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
    const std::string where = endpoint.address().is_v6()
                                  ? "[" + o.address + "]:" + std::to_string(o.port)
                                  : o.address + ":" + std::to_string(o.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::fromCode(ec, "Could not listen on " + where + ": " + ec.message()));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return fail(Error::fromCode(ec, "Could not listen on " + where + ": " + ec.message()));
    asio::co_spawn(impl->acceptor.get_executor(), impl->acceptLoop(), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace fenn::net
