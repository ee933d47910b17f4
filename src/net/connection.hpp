// Connection establishment shared by the HTTP exchange and the WebSocket
// dial: parse the target, pick the proxy, resolve, filter and connect, open
// a CONNECT tunnel when needed, and run the TLS client handshake. Internal
// to src/net: it pulls in Asio SSL, so nothing outside this directory may
// include it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace fenn::net::detail {

namespace asio = boost::asio;

// Plain TCP, or TLS over TCP, behind one type so that Beast's HTTP code
// and the WebSocket frame layer are instantiated once. Drive it from one strand; `close`
// must be called on that strand too.
class Stream {
public:
    using executor_type = asio::any_io_executor;
    using socket_type = asio::ip::tcp::socket;
    using tls_type = asio::ssl::stream<socket_type>;
    using lowest_layer_type = socket_type::lowest_layer_type;

    explicit Stream(socket_type socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return lowest_layer().get_executor(); }
    lowest_layer_type& lowest_layer() { return tls_ ? tls_->lowest_layer() : socket_.lowest_layer(); }
    socket_type& socket() { return tls_ ? tls_->next_layer() : socket_; }
    // The TLS layer, or nullptr on a plain connection.
    tls_type* tls() { return tls_.get(); }

    // Wraps the connected socket in a TLS client set up for SNI and
    // verification of `host` (a name, or an IP literal checked as an IP).
    // The handshake is the caller's.
    Status startTls(asio::ssl::context& context, const std::string& host);
    // Wraps the accepted socket in a TLS server; the handshake is the
    // caller's.
    void startServerTls(asio::ssl::context& context);

    // Ends the connection at once, without a TLS close_notify.
    void close();

    // For an idle pooled connection: true when nothing can be read from it.
    // Anything readable is either the peer's close or bytes nobody asked
    // for; both make the connection unusable.
    bool idleAndUsable();

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                if (tls_) {
                    tls_->async_read_some(b, std::move(handler));
                } else {
                    socket_.async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (tls_) {
                    tls_->async_write_some(b, std::move(handler));
                } else {
                    socket_.async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

private:
    socket_type socket_;
    std::unique_ptr<tls_type> tls_;
};

// TLS 1.2 at least (1.3 preferred), peer verification against OpenSSL's
// default paths (which honour SSL_CERT_FILE and SSL_CERT_DIR).
Result<std::shared_ptr<asio::ssl::context>> makeClientTlsContext();

struct DialSettings {
    Resolver resolver;            // empty: the system resolver
    AddressFilter addressFilter;  // empty: every address
    std::chrono::milliseconds connectTimeout{30000};      // per address, and for the CONNECT answer
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    std::shared_ptr<asio::ssl::context> tls;  // required for https and wss targets
    std::atomic<uint64_t>* connectionsOpened = nullptr;  // counts TCP connections made
};

// Connects to `target` directly or through `proxyUrl` (empty: direct).
// https, wss and ws targets go through a CONNECT tunnel; an http target's
// connection ends at the proxy, which the caller then addresses with
// absolute URIs. Must be awaited from a coroutine running on a strand:
// cancelling `ctx` closes the half-made connection through that strand.
// Sockets are created on `ioExecutor`.
asio::awaitable<Result<std::shared_ptr<Stream>>> dial(Context ctx, asio::any_io_executor ioExecutor, Target target,
                                                      std::string proxyUrl, DialSettings settings);

// Runs `fn` on `strand` once `ctx` is cancelled. When `withdraw()` on the
// result returns false, `fn` has run or is on its way: whatever it closes
// must not be reused.
Context::Registration postOnCancel(const Context& ctx, const asio::any_io_executor& strand, std::function<void()> fn);

// Text for a failure caused by the context ending, keeping the context's
// error (errCancelled or errDeadlineExceeded) as the cause.
Error contextError(const std::string& what, const Context& ctx);

}  // namespace fenn::net::detail
