#include "net/connection.hpp"

#include <optional>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/context_async.hpp"

namespace fenn::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr uint32_t maxProxyAnswerBytes = 64 * 1024;

Error codeError(const std::string& what, const error_code& ec) {
    return Error::fromCode(ec, what + ": " + ec.message());
}

std::string hostPort(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The addresses to try for `host`, in the resolver's order.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(const Context& ctx, asio::any_io_executor ioExecutor,
                                                                const std::string& host, uint16_t port,
                                                                const Resolver& resolver) {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};

    std::vector<asio::ip::address> out;
    if (resolver) {
        auto texts = co_await resolver(host);
        if (!texts) co_return fail(Error::wrap("resolve " + host + ": " + texts.error().text(), texts.error()));
        for (const auto& text : *texts) {
            auto addr = asio::ip::make_address(text, ec);
            if (ec) co_return fail(Error("resolve " + host + ": the resolver returned an invalid address"));
            out.push_back(addr);
        }
    } else {
        auto strand = co_await asio::this_coro::executor;
        auto system = std::make_shared<tcp::resolver>(ioExecutor);
        auto reg = postOnCancel(ctx, strand, [system] { system->cancel(); });
        auto [rec, results] = co_await system->async_resolve(host, std::to_string(port), tuple);
        reg.withdraw();
        if (ctx.cancelled()) co_return fail(contextError("resolve " + host, ctx));
        if (rec) co_return fail(codeError("resolve " + host, rec));
        for (const auto& entry : results) out.push_back(entry.endpoint().address());
    }
    if (ctx.cancelled()) co_return fail(contextError("resolve " + host, ctx));
    if (out.empty()) co_return fail(Error("resolve " + host + ": no addresses"));
    co_return out;
}

// Tries each address in turn, each with its own time limit. Addresses the
// filter refuses are never dialled.
asio::awaitable<Result<std::shared_ptr<Stream>>> connectAny(const Context& ctx, asio::any_io_executor ioExecutor,
                                                            const std::vector<asio::ip::address>& addresses,
                                                            uint16_t port, const DialSettings& settings) {
    auto strand = co_await asio::this_coro::executor;
    std::optional<Error> last;
    for (const auto& addr : addresses) {
        const std::string text = addr.to_string();
        if (settings.addressFilter) {
            auto allowed = settings.addressFilter(text);
            if (!allowed) {
                last = allowed.error();
                continue;
            }
        }
        const tcp::endpoint endpoint(addr, port);
        const std::string what = "connect " + hostPort(text, port);
        Context attempt = withTimeout(ctx, strand, settings.connectTimeout);
        // A socket per attempt: a close still on its way from an expired
        // attempt must not hit the next one.
        auto socket = std::make_shared<tcp::socket>(ioExecutor);
        auto reg = postOnCancel(attempt, strand, [socket] {
            error_code ignored;
            socket->close(ignored);
        });
        auto [ec] = co_await socket->async_connect(endpoint, tuple);
        const bool clean = reg.withdraw();
        if (!ec && settings.connectionsOpened != nullptr) ++*settings.connectionsOpened;
        if (ctx.cancelled()) co_return fail(contextError(what, ctx));
        if (!ec && clean) {
            error_code ignored;
            socket->set_option(tcp::no_delay(true), ignored);
            co_return std::make_shared<Stream>(std::move(*socket));
        }
        last = clean ? codeError(what, ec) : Error(what + ": timed out");
    }
    if (last) co_return fail(std::move(*last));
    co_return fail(Error("no address to connect to"));
}

// Asks the proxy for a tunnel to `target` and reads its answer, bounded.
asio::awaitable<Status> openTunnel(const Context& ctx, Stream& stream, const Target& target,
                                   const ProxyEndpoint& proxy) {
    const std::string authority = hostPort(target.host, target.port);
    const std::string what = "proxy " + proxy.display() + " tunnel to " + authority;
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (!proxy.authorization.empty()) request.set(http::field::proxy_authorization, proxy.authorization);

    auto [wec, written] = co_await http::async_write(stream, request, tuple);
    if (ctx.cancelled()) co_return fail(contextError(what, ctx));
    if (wec) co_return fail(codeError(what, wec));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(maxProxyAnswerBytes);
    // A successful answer to CONNECT has no body, whatever its headers say.
    parser.skip(true);
    auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, tuple);
    if (ctx.cancelled()) co_return fail(contextError(what, ctx));
    if (rec) co_return fail(codeError(what, rec));
    const auto& answer = parser.get();
    if (answer.result_int() < 200 || answer.result_int() > 299) {
        co_return fail(Error(what + ": the proxy answered " + std::to_string(answer.result_int()) + " " +
                             std::string(answer.reason())));
    }
    // Bytes after the answer would belong to the tunnel before we spoke in
    // it; no honest proxy sends them.
    if (buffer.size() != 0) co_return fail(Error(what + ": the proxy sent data before the tunnel opened"));
    co_return Status{};
}

std::string verifyFailure(Stream& stream) {
    const long result = SSL_get_verify_result(stream.tls()->native_handle());
    if (result == X509_V_OK) return {};
    return std::string(" (") + X509_verify_cert_error_string(result) + ")";
}

}  // namespace

Context::Registration postOnCancel(const Context& ctx, const asio::any_io_executor& strand, std::function<void()> fn) {
    return ctx.onCancel([strand, fn = std::move(fn)] { asio::post(strand, fn); });
}

Error contextError(const std::string& what, const Context& ctx) {
    Error cause = ctx.err().value_or(Error(errCancelled));
    return Error::wrap(what + ": " + cause.text(), cause);
}

Status Stream::startTls(ssl::context& context, const std::string& host) {
    tls_ = std::make_unique<tls_type>(std::move(socket_), context);
    SSL* ssl = tls_->native_handle();
    error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
            return fail(Error("TLS setup for " + host + " failed"));
        }
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
        return fail(Error("TLS setup for " + host + " failed"));
    }
    return {};
}

void Stream::startServerTls(ssl::context& context) { tls_ = std::make_unique<tls_type>(std::move(socket_), context); }

void Stream::close() {
    error_code ignored;
    auto& socket = lowest_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool Stream::idleAndUsable() {
    auto& s = socket();
    if (!s.is_open()) return false;
    if (tls_ && SSL_has_pending(tls_->native_handle()) == 1) return false;
    error_code ec;
    s.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    const bool quiet = ec == asio::error::would_block || ec == asio::error::try_again;
    error_code ignored;
    s.non_blocking(false, ignored);
    return quiet;
}

Result<std::shared_ptr<ssl::context>> makeClientTlsContext() {
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) return fail(Error("TLS is not available"));
    std::shared_ptr<ssl::context> context;
    try {
        context = std::make_shared<ssl::context>(native);  // takes ownership
    } catch (...) {
        SSL_CTX_free(native);
        return fail(Error("TLS is not available"));
    }
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail(Error("TLS setup failed"));
    if (SSL_CTX_set_default_verify_paths(native) != 1) return fail(Error("TLS could not load the system's trusted roots"));
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> dial(Context ctx, asio::any_io_executor ioExecutor, Target target,
                                                      std::string proxyUrl, DialSettings settings) {
    auto strand = co_await asio::this_coro::executor;
    std::optional<ProxyEndpoint> proxy;
    if (!proxyUrl.empty()) {
        auto parsed = parseProxyUrl(proxyUrl);
        if (!parsed) co_return fail(parsed.error());
        proxy = std::move(*parsed);
    }
    if (target.tls() && !settings.tls) co_return fail(Error("TLS is not available"));

    const std::string& dialHost = proxy ? proxy->host : target.host;
    const uint16_t dialPort = proxy ? proxy->port : target.port;
    auto addresses = co_await resolve(ctx, ioExecutor, dialHost, dialPort, settings.resolver);
    if (!addresses) co_return fail(addresses.error());
    auto connected = co_await connectAny(ctx, ioExecutor, *addresses, dialPort, settings);
    if (!connected) co_return fail(connected.error());
    std::shared_ptr<Stream> stream = std::move(*connected);

    // Each later step runs under its own time limit; on expiry or
    // cancellation the connection is closed, which ends the step.
    auto guarded = [&](std::chrono::milliseconds limit) {
        Context phase = withTimeout(ctx, strand, limit);
        auto reg = postOnCancel(phase, strand, [stream] { stream->close(); });
        return std::make_pair(std::move(phase), std::move(reg));
    };

    if (proxy && (target.tls() || target.scheme == "ws")) {
        auto [phase, reg] = guarded(settings.connectTimeout);
        auto tunnel = co_await openTunnel(phase, *stream, target, *proxy);
        const bool clean = reg.withdraw();
        if (ctx.cancelled()) co_return fail(contextError("proxy " + proxy->display(), ctx));
        if (!clean) co_return fail(Error("proxy " + proxy->display() + ": timed out"));
        if (!tunnel) co_return fail(tunnel.error());
    }

    if (target.tls()) {
        const std::string what = "TLS handshake with " + target.authority;
        auto started = stream->startTls(*settings.tls, target.host);
        if (!started) co_return fail(started.error());
        auto [phase, reg] = guarded(settings.tlsHandshakeTimeout);
        auto [ec] = co_await stream->tls()->async_handshake(ssl::stream_base::client, tuple);
        const bool clean = reg.withdraw();
        if (ctx.cancelled()) co_return fail(contextError(what, ctx));
        if (!clean) co_return fail(Error(what + ": timed out"));
        if (ec) co_return fail(Error::fromCode(ec, what + ": " + ec.message() + verifyFailure(*stream)));
    }
    co_return stream;
}

}  // namespace fenn::net::detail
