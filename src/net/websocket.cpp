// The only translation unit that instantiates Beast's WebSocket stream: the
// client dial and the server accept both end up in the same Impl.
#include "net/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/context_async.hpp"
#include "net/connection.hpp"
#include "net/url.hpp"
#include "net/websocket_internal.hpp"

namespace fenn::net {

namespace detail {

// Beast asks these of a next layer it does not know. The closing handshake
// has been exchanged by the time it tears down, so the connection is simply
// closed: waiting for the far end's FIN (or TLS close_notify) would only
// hold the socket on a peer that never sends it.
void beast_close_socket(Stream& stream) { stream.close(); }

void teardown(boost::beast::role_type, Stream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, Stream& stream, TeardownHandler&& handler) {
    stream.close();
    asio::post(stream.get_executor(),
               [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(boost::system::error_code()); });
}

}  // namespace detail

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using detail::Stream;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// One frame per message: the buffer holds a whole 64 KiB message, and
// without fragmentation the far end gets it in one piece (and throughput
// is several times higher than with Beast's defaults).
constexpr size_t kWriteBufferBytes = 65536;

// Close frames and refused handshakes travel inside errors as codes of
// these categories, so that callers find them through any wrapping.
class CloseCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket-close"; }
    std::string message(int code) const override { return "WebSocket closed with status " + std::to_string(code); }
};

class HandshakeCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket-handshake"; }
    std::string message(int status) const override {
        return "WebSocket handshake refused with status " + std::to_string(status);
    }
};

const CloseCategory& closeCategory() {
    static const CloseCategory category;
    return category;
}

const HandshakeCategory& handshakeCategory() {
    static const HandshakeCategory category;
    return category;
}

Error codeError(const std::string& what, const error_code& ec) { return Error::fromCode(ec, what + ": " + ec.message()); }


// Headers the handshake itself owns; a caller's copy would contradict it.
bool isHandshakeHeader(std::string_view name) {
    if (name.size() >= 14 && detail::equalsIgnoreCase(name.substr(0, 14), "Sec-WebSocket-")) return true;
    return detail::equalsIgnoreCase(name, "Host") || detail::equalsIgnoreCase(name, "Connection") || detail::equalsIgnoreCase(name, "Upgrade") ||
           detail::equalsIgnoreCase(name, "Content-Length") || detail::equalsIgnoreCase(name, "Transfer-Encoding");
}

Status checkHeaders(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!detail::isHttpToken(name)) return fail(Error("invalid HTTP header name"));
        if (!detail::isFieldValue(value))
            return fail(Error("invalid value for HTTP header " + name));
        if (isHandshakeHeader(name)) return fail(Error("HTTP header " + name + " is set by the WebSocket handshake"));
    }
    return {};
}

// A lock for coroutines on one strand: Beast allows one read and one write
// operation at a time, and callers may overlap more than that.
class StrandLock {
public:
    class Guard {
    public:
        explicit Guard(StrandLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            if (lock_ != nullptr) lock_->unlock();
        }

    private:
        StrandLock* lock_;
    };

    asio::awaitable<Guard> acquire() {
        if (!held_) {
            held_ = true;
            co_return Guard(this);
        }
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        timer->expires_at(asio::steady_timer::time_point::max());
        waiters_.push_back(timer);
        // unlock() hands the lock over by cancelling the timer.
        (void)co_await timer->async_wait(tuple);
        co_return Guard(this);
    }

private:
    void unlock() {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->cancel();
    }

    bool held_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace

std::optional<CloseReason> closeReasonOf(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        const std::error_code code = e->ownCode();
        if (code && code.category() == closeCategory())
            return CloseReason{static_cast<uint16_t>(code.value()), e->text()};
    }
    return std::nullopt;
}

std::optional<int> handshakeStatusOf(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        const std::error_code code = e->ownCode();
        if (code && code.category() == handshakeCategory()) return code.value();
    }
    return std::nullopt;
}

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
    Impl(Stream stream, size_t readMessageMax)
        : strand(stream.get_executor()), socket(std::move(stream)), pongSignal(strand) {
        socket.read_message_max(readMessageMax);
        socket.write_buffer_bytes(kWriteBufferBytes);
        socket.auto_fragment(false);
        socket.next_layer().enableReadAhead();
        pongSignal.expires_at(asio::steady_timer::time_point::max());
        // Runs inside a pending read, on the strand. Only the pongs for our
        // own pings matter; Beast answers pings by itself.
        socket.control_callback([this](ws::frame_type kind, beast::string_view payload) {
            if (kind != ws::frame_type::pong) return;
            uint64_t number = 0;
            for (char c : payload) {
                if (c < '0' || c > '9') return;
                number = number * 10 + static_cast<uint64_t>(c - '0');
            }
            if (number > pongsSeen && number <= pingsSent) {
                pongsSeen = number;
                pongSignal.cancel();
            }
        });
    }

    asio::any_io_executor strand;
    ws::stream<Stream> socket;
    beast::flat_buffer buffer;
    StrandLock readLock;
    StrandLock writeLock;
    bool aborted = false;
    std::optional<CloseReason> peerClose;
    uint64_t pingsSent = 0;
    uint64_t pongsSeen = 0;
    asio::steady_timer pongSignal;
    // closeReason() may be asked from any thread.
    mutable std::mutex reasonMutex;
    // The TLS settings the connection was made with, kept as long as it.
    std::shared_ptr<void> tlsContext;

    // Strand only.
    void abort() {
        aborted = true;
        socket.next_layer().close();
        pongSignal.cancel();
    }

    Context::Registration abortOnCancel(const Context& ctx) {
        std::weak_ptr<Impl> weak = weak_from_this();
        return detail::postOnCancel(ctx, strand, [weak] {
            if (auto self = weak.lock()) self->abort();
        });
    }

    void notePeerClose() {
        const auto& reason = socket.reason();
        if (reason.code == ws::close_code::none || peerClose) return;
        std::lock_guard lock(reasonMutex);
        peerClose = CloseReason{static_cast<uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
    }

    Error failure(const std::string& what, const Context& ctx, const error_code& ec) {
        if (ctx.cancelled()) return detail::contextError(what, ctx);
        // A close frame explains the end whatever error the read reports.
        if (peerClose) {
            const std::string detail =
                std::to_string(peerClose->code) + (peerClose->reason.empty() ? "" : " " + peerClose->reason);
            return Error::wrap(what + ": the far end closed the WebSocket (" + detail + ")",
                               Error::fromCode(std::error_code(peerClose->code, closeCategory()), peerClose->reason));
        }
        if (aborted) return Error(what + ": the WebSocket is closed");
        return codeError(what, ec);
    }

    asio::awaitable<Result<WebSocketMessage>> read(Context ctx) {
        auto guard = co_await readLock.acquire();
        auto reg = abortOnCancel(ctx);
        if (aborted || ctx.cancelled()) co_return fail(failure("WebSocket read", ctx, asio::error::bad_descriptor));
        buffer.clear();
        auto [ec, n] = co_await socket.async_read(buffer, tuple);
        reg.withdraw();
        notePeerClose();
        if (ec) co_return fail(failure("WebSocket read", ctx, ec));
        WebSocketMessage message;
        message.binary = socket.got_binary();
        message.payload = beast::buffers_to_string(buffer.data());
        buffer.clear();
        co_return message;
    }

    asio::awaitable<Status> write(Context ctx, bool binary, std::string_view data) {
        auto guard = co_await writeLock.acquire();
        auto reg = abortOnCancel(ctx);
        if (aborted || ctx.cancelled()) co_return fail(failure("WebSocket write", ctx, asio::error::bad_descriptor));
        socket.binary(binary);
        auto [ec, n] = co_await socket.async_write(asio::buffer(data.data(), data.size()), tuple);
        reg.withdraw();
        if (ec) co_return fail(failure("WebSocket write", ctx, ec));
        co_return Status();
    }

    asio::awaitable<Status> ping(Context ctx) {
        uint64_t number = 0;
        {
            auto guard = co_await writeLock.acquire();
            auto reg = abortOnCancel(ctx);
            if (aborted || ctx.cancelled()) co_return fail(failure("WebSocket ping", ctx, asio::error::bad_descriptor));
            number = ++pingsSent;
            const std::string text = std::to_string(number);
            const ws::ping_data payload(text.c_str());
            auto [ec] = co_await socket.async_ping(payload, tuple);
            reg.withdraw();
            if (ec) co_return fail(failure("WebSocket ping", ctx, ec));
        }
        auto reg = abortOnCancel(ctx);
        while (pongsSeen < number) {
            if (aborted || ctx.cancelled())
                co_return fail(failure("WebSocket ping", ctx, asio::error::connection_aborted));
            (void)co_await pongSignal.async_wait(tuple);
        }
        co_return Status();
    }

    asio::awaitable<Status> close(Context ctx, uint16_t code, std::string reason) {
        if (reason.size() > 123) co_return fail(Error("WebSocket close: the reason is longer than 123 bytes"));
        auto guard = co_await writeLock.acquire();
        auto reg = abortOnCancel(ctx);
        if (aborted || ctx.cancelled()) co_return fail(failure("WebSocket close", ctx, asio::error::bad_descriptor));
        ws::close_reason frame;
        frame.code = code;
        frame.reason = reason;
        auto [ec] = co_await socket.async_close(frame, tuple);
        reg.withdraw();
        notePeerClose();
        socket.next_layer().close();
        aborted = true;
        pongSignal.cancel();
        // The far end may have started closing first; either way the
        // handshake is over.
        if (ec && ec != ws::error::closed) co_return fail(failure("WebSocket close", ctx, ec));
        co_return Status();
    }
};

namespace {

// Runs one operation of `impl` on its strand and turns any escaping
// exception into an error.
template <class T>
asio::awaitable<Result<T>> onStrand(std::shared_ptr<WebSocket::Impl> impl, asio::awaitable<Result<T>> op) {
    try {
        // A caller already on the socket's strand (a relay loop) runs the
        // operation in place: a spawn per message costs two posts.
        const auto here = co_await asio::this_coro::executor;
        if (here == impl->strand) co_return co_await std::move(op);
        co_return co_await asio::co_spawn(impl->strand, std::move(op), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(std::string("WebSocket: ") + e.what()));
    }
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialOnStrand(Context ctx, std::string url, Headers headers,
                                                                 WebSocketOptions options) {
    auto strand = co_await asio::this_coro::executor;
    auto target = detail::parseTarget(url);
    if (!target) co_return fail(target.error());
    if (target->scheme != "ws" && target->scheme != "wss")
        co_return fail(Error("unsupported WebSocket URL scheme \"" + target->scheme + "\""));
    if (auto ok = checkHeaders(headers); !ok) co_return fail(ok.error());
    const std::string what = "WebSocket " + target->origin();

    const Context bounded = withTimeout(ctx, strand, options.handshakeTimeout);
    const std::string proxyUrl =
        options.proxy ? options.proxy->proxyFor(target->scheme, target->host, target->port) : std::string();
    detail::DialSettings settings;
    settings.resolver = options.resolver;
    settings.addressFilter = options.addressFilter;
    settings.connectTimeout = options.handshakeTimeout;
    settings.tlsHandshakeTimeout = options.handshakeTimeout;
    if (target->tls()) {
        auto tls = detail::makeClientTlsContext();
        if (!tls) co_return fail(Error::wrap(what + ": " + tls.error().text(), tls.error()));
        settings.tls = *tls;
    }
    std::shared_ptr<void> tlsContext = settings.tls;
    auto dialled = co_await detail::dial(bounded, strand, *target, proxyUrl, std::move(settings));
    if (!dialled) {
        bounded.cancel();
        co_return fail(Error::wrap(what + ": " + dialled.error().text(), dialled.error()));
    }

    auto impl = std::make_shared<WebSocket::Impl>(std::move(**dialled), options.readMessageMax);
    impl->tlsContext = std::move(tlsContext);
    impl->socket.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
        request.set(http::field::user_agent, "fenn");
        for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    ws::response_type response;
    auto reg = impl->abortOnCancel(bounded);
    auto [ec] = co_await impl->socket.async_handshake(response, target->authority, target->pathAndQuery, tuple);
    const bool clean = reg.withdraw();
    bounded.cancel();
    if (ctx.cancelled()) co_return fail(detail::contextError(what, ctx));
    if (!clean) co_return fail(Error(what + ": timed out"));
    if (ec) {
        impl->abort();
        const int status = response.result_int();
        if (status != 0 && status != 101) {
            co_return fail(Error::wrap(what + ": the server answered " + std::to_string(status),
                                       Error::fromCode(std::error_code(status, handshakeCategory()),
                                                       "status " + std::to_string(status))));
        }
        co_return fail(codeError(what + ": opening handshake", ec));
    }
    co_return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::dial(Context ctx, std::string url, Headers headers,
                                                                   WebSocketOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // The socket lives on a strand: cancellation and abrupt closes arrive
    // from any thread and reach it only through that strand. A caller that
    // dials from a strand shares it, so that its own loops over the socket
    // need no hop per message.
    asio::any_io_executor strand =
        executor.target<asio::strand<asio::any_io_executor>>() != nullptr ? executor : asio::make_strand(executor);
    try {
        co_return co_await asio::co_spawn(
            strand, dialOnStrand(std::move(ctx), std::move(url), std::move(headers), std::move(options)),
            asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(std::string("WebSocket dial failed: ") + e.what()));
    }
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { closeAbruptly(); }

asio::awaitable<Result<WebSocketMessage>> WebSocket::readMessage(Context ctx) {
    auto impl = impl_;
    co_return co_await onStrand(impl, impl->read(std::move(ctx)));
}

asio::awaitable<Status> WebSocket::write(Context ctx, bool binary, std::string_view data) {
    auto impl = impl_;
    auto done = co_await onStrand<std::monostate>(impl, [](std::shared_ptr<Impl> self, Context c, bool b,
                                                           std::string_view d) -> asio::awaitable<Result<std::monostate>> {
        auto st = co_await self->write(std::move(c), b, d);
        if (!st) co_return fail(std::move(st.error()));
        co_return std::monostate{};
    }(impl, std::move(ctx), binary, data));
    if (!done) co_return fail(std::move(done.error()));
    co_return Status();
}

asio::awaitable<Status> WebSocket::ping(Context ctx) {
    auto impl = impl_;
    auto done = co_await onStrand<std::monostate>(
        impl, [](std::shared_ptr<Impl> self, Context c) -> asio::awaitable<Result<std::monostate>> {
            auto st = co_await self->ping(std::move(c));
            if (!st) co_return fail(std::move(st.error()));
            co_return std::monostate{};
        }(impl, std::move(ctx)));
    if (!done) co_return fail(std::move(done.error()));
    co_return Status();
}

asio::awaitable<Status> WebSocket::close(Context ctx, uint16_t code, std::string reason) {
    auto impl = impl_;
    auto done = co_await onStrand<std::monostate>(
        impl, [](std::shared_ptr<Impl> self, Context c, uint16_t k,
                 std::string r) -> asio::awaitable<Result<std::monostate>> {
            auto st = co_await self->close(std::move(c), k, std::move(r));
            if (!st) co_return fail(std::move(st.error()));
            co_return std::monostate{};
        }(impl, std::move(ctx), code, std::move(reason)));
    if (!done) co_return fail(std::move(done.error()));
    co_return Status();
}

void WebSocket::closeAbruptly() {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_] { impl->abort(); });
}

std::optional<CloseReason> WebSocket::closeReason() const {
    std::lock_guard lock(impl_->reasonMutex);
    return impl_->peerClose;
}

namespace detail {

asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Context ctx, std::shared_ptr<Stream> stream,
                                                                    std::shared_ptr<UpgradeRequest> request,
                                                                    size_t readMessageMax) {
    auto impl = std::make_shared<WebSocket::Impl>(std::move(*stream), readMessageMax);
    auto reg = impl->abortOnCancel(ctx);
    auto [ec] = co_await impl->socket.async_accept(*request, tuple);
    const bool clean = reg.withdraw();
    if (ctx.cancelled() || !clean) co_return fail(contextError("WebSocket accept", ctx));
    if (ec) {
        impl->abort();
        co_return fail(codeError("WebSocket accept", ec));
    }
    co_return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace detail

}  // namespace fenn::net
