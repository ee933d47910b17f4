// Connection establishment shared by the HTTP exchange and the WebSocket
// dial: parse the target, pick the proxy, resolve, filter and connect, open
// a CONNECT tunnel when needed, and run the TLS client handshake. Internal
// to src/net: it pulls in Asio SSL, so nothing outside this directory may
// include it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/dial_route.hpp"
#include "net/http.hpp"
#include "net/tls_engine.hpp"
#include "net/url.hpp"

namespace fenn::net::detail {

namespace asio = boost::asio;

// TLS over a TCP socket, the engine driven through buffers of our own. Relays
// move every byte through here: Asio's ssl::stream takes and gives at most
// one record (16 KiB) per socket call and per queued completion, where this
// one encrypts a whole write (several records) into one buffer that leaves
// in one system call, and decrypts every record that one large read of the
// socket brought. read_now and write_now do what can be done at once,
// without waiting or queueing a completion. One read and one write may be
// in flight at a time, from one strand.
class TlsStream {
public:
    using executor_type = asio::any_io_executor;
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using handshake_type = asio::ssl::stream_base::handshake_type;

    TlsStream(next_layer_type socket, asio::ssl::context& context);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    executor_type get_executor() { return state_->socket.get_executor(); }
    ssl_st* native_handle() { return state_->engine.native(); }
    next_layer_type& next_layer() { return state_->socket; }
    lowest_layer_type& lowest_layer() { return state_->socket.lowest_layer(); }

    // Plaintext from records that have already arrived; `would_block` when
    // none has.
    std::size_t read_now(std::span<const asio::mutable_buffer> buffers, boost::system::error_code& ec) {
        return state_->readNow(buffers, ec);
    }
    // Encrypts and sends at once; `would_block` (nothing taken) while
    // earlier output is still on its way. Bytes it took may still be
    // waiting for the socket (output_pending): async_write_some, of nothing
    // if need be, sends them.
    std::size_t write_now(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);
    bool output_pending() const { return state_->outputPending(); }
    // Received bytes not yet read as plaintext.
    bool input_buffered() const;

    template <class HandshakeToken>
    auto async_handshake(handshake_type type, HandshakeToken&& token) {
        return asio::async_compose<HandshakeToken, void(boost::system::error_code)>(
            HandshakeOp{state_.get(), type}, token, state_->socket);
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
            ReadOp{state_.get(), collect<asio::mutable_buffer>(buffers)}, token, state_->socket);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
            WriteOp{state_.get(), collect<asio::const_buffer>(buffers)}, token, state_->socket);
    }

    // Everything the operations share; kept by a flush still under way
    // when the stream goes.
    struct State : std::enable_shared_from_this<State>, TlsInput {
        explicit State(next_layer_type s) : socket(std::move(s)) {}

        std::string_view unread() const override { return {in.get() + inBegin, inEnd - inBegin}; }
        void consume(std::size_t n) override { inBegin += n; }

        next_layer_type socket;
        TlsEngine engine;
        // Received, not yet taken by the engine: [inBegin, inEnd) of `in`.
        std::unique_ptr<char[]> in;
        std::size_t inCapacity = 0;
        std::size_t inBegin = 0;
        std::size_t inEnd = 0;
        bool eof = false;                     // the socket has ended
        boost::system::error_code readError;  // sticky
        // Output the engine made waits in engine.output(); this is what is
        // on its way.
        std::string sending;
        std::size_t sent = 0;
        bool flushing = false;                 // an asynchronous write is under way
        boost::system::error_code writeError;  // sticky
        asio::any_completion_handler<void(boost::system::error_code)> flushWaiter;
        std::vector<std::string_view> pieces;  // of the write being sealed
        bool handshakeDone = false;
        boost::system::error_code handshakeError;

        asio::mutable_buffer inputSpace();
        void received(const boost::system::error_code& ec, std::size_t n);
        std::size_t readNow(std::span<const asio::mutable_buffer> buffers, boost::system::error_code& ec);
        std::size_t encrypt(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);
        bool outputPending() const { return flushing || sent < sending.size() || !engine.output().empty(); }
        // Sends what the socket takes at once; true when nothing is left.
        bool sendNow(boost::system::error_code& ec);
        // Sends the rest asynchronously on `ex`, then hands the result to
        // the waiter, if any.
        void startFlush(const asio::any_io_executor& ex);
        void waitFlush(asio::any_completion_handler<void(boost::system::error_code)> waiter,
                       const asio::any_io_executor& ex);
        enum class Next { done, read, flush };
        Next handshakeStep(boost::system::error_code& ec);
    };

private:
    static constexpr std::size_t kMaxBuffers = 16;

    template <class Buffer>
    struct Buffers {
        std::array<Buffer, kMaxBuffers> items;
        std::size_t count = 0;
        std::span<const Buffer> span() const { return std::span<const Buffer>(items.data(), count); }
    };

    template <class Buffer, class Sequence>
    static Buffers<Buffer> collect(const Sequence& sequence) {
        Buffers<Buffer> out;
        for (auto it = asio::buffer_sequence_begin(sequence);
             it != asio::buffer_sequence_end(sequence) && out.count < kMaxBuffers; ++it) {
            const Buffer b(*it);
            if (b.size() > 0) out.items[out.count++] = b;
        }
        return out;
    }

    // Completes at once through a post, since a completion must never run
    // inside the call that started the operation.
    template <class Self, class... Args>
    static void finish(Self& self, bool waited, Args... args) {
        if (waited) {
            self.complete(args...);
            return;
        }
        auto ex = asio::get_associated_executor(self);
        asio::post(ex, [self = std::move(self), args...]() mutable { self.complete(args...); });
    }

    struct ReadOp {
        State* s;
        Buffers<asio::mutable_buffer> buffers;
        bool waited = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (waited) s->received(ec, n);
            if (buffers.count == 0) return finish(self, waited, boost::system::error_code(), std::size_t{0});
            boost::system::error_code e;
            const std::size_t got = s->readNow(buffers.span(), e);
            if (e != asio::error::would_block) return finish(self, waited, e, got);
            // Output OpenSSL made while reading goes while this waits.
            if (s->outputPending() && !s->flushing) s->startFlush(asio::get_associated_executor(self));
            waited = true;
            s->socket.async_read_some(s->inputSpace(), std::move(self));
        }
    };

    struct WriteOp {
        State* s;
        Buffers<asio::const_buffer> buffers;
        int step = 0;  // 0: earlier output first, 1: encrypt, 2: sent
        bool waited = false;
        std::size_t taken = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (ec) return finish(self, waited, ec, std::size_t{0});
            boost::system::error_code e;
            if (step == 0) {
                step = 1;
                if (s->outputPending() && (s->flushing || !s->sendNow(e))) {
                    if (e) return finish(self, waited, e, std::size_t{0});
                    waited = true;
                    auto ex = asio::get_associated_executor(self);
                    return s->waitFlush(std::move(self), ex);
                }
            }
            if (step == 1) {
                step = 2;
                taken = s->encrypt(buffers.span(), e);
                if (!e && !s->sendNow(e) && !e) {
                    waited = true;
                    auto ex = asio::get_associated_executor(self);
                    return s->waitFlush(std::move(self), ex);
                }
                if (e) return finish(self, waited, e, std::size_t{0});
            }
            finish(self, waited, boost::system::error_code(), taken);
        }
    };

    struct HandshakeOp {
        State* s;
        handshake_type type;
        bool started = false;
        bool waited = false;
        bool reading = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                s->engine.setRole(type == handshake_type::client ? TlsEngine::Role::client
                                                                 : TlsEngine::Role::server);
            } else if (reading) {
                reading = false;
                s->received(ec, n);
            } else if (ec) {
                return finish(self, waited, ec);
            }
            for (;;) {
                boost::system::error_code e;
                switch (s->handshakeStep(e)) {
                    case State::Next::done:
                        return finish(self, waited, e);
                    case State::Next::read:
                        waited = reading = true;
                        return s->socket.async_read_some(s->inputSpace(), std::move(self));
                    case State::Next::flush: {
                        if (!s->flushing && s->sendNow(e)) continue;
                        if (e) return finish(self, waited, e);
                        waited = true;
                        auto ex = asio::get_associated_executor(self);
                        return s->waitFlush(std::move(self), ex);
                    }
                }
            }
        }
    };

    std::shared_ptr<State> state_;
};

// Plain TCP, or TLS over TCP, behind one type so that Beast's HTTP code
// and the WebSocket frame layer are instantiated once. Drive it from one strand; `close`
// must be called on that strand too.
class Stream {
public:
    using executor_type = asio::any_io_executor;
    using socket_type = asio::ip::tcp::socket;
    using tls_type = TlsStream;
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

    // What can be read at once, without waiting: on TLS, plaintext from
    // records that have already arrived; on plain TCP nothing (the caller
    // reads asynchronously, and Asio tries the socket first). `would_block`
    // when there is none.
    std::size_t read_now(std::span<const asio::mutable_buffer> buffers, boost::system::error_code& ec) {
        if (tls_) return tls_->read_now(buffers, ec);
        ec = asio::error::would_block;
        return 0;
    }

    // Writes what the connection takes at once, without waiting: the
    // number of bytes taken, or `would_block` in `ec` when it has no room
    // (then async_write_some). A relay that writes message after message
    // saves the queued completion, and the extra turn of the reactor, that
    // every asynchronous write costs even when the socket had room. On TLS
    // the bytes taken may still wait for the socket (output_pending), and
    // async_write_some (of nothing, if need be) sends them.
    std::size_t write_now(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
        if (tls_) return tls_->write_now(buffers, ec);
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
        if (ec) return 0;
        return socket_.write_some(buffers, ec);
    }
    bool output_pending() const { return tls_ && tls_->output_pending(); }

private:
    socket_type socket_;
    std::unique_ptr<tls_type> tls_;
};

// getaddrinfo on the calling thread, with `flags`, as a BlockingLookup.
BlockingLookup systemLookup(asio::ip::resolver_base::flags flags);

// TLS 1.2 at least (1.3 preferred), peer verification against OpenSSL's
// default paths (which honour SSL_CERT_FILE and SSL_CERT_DIR).
Result<std::shared_ptr<asio::ssl::context>> makeClientTlsContext();

// The caller's DialOptions (whose proxy settings have already made the
// route), and what each client decides for itself.
struct DialSettings : DialOptions {
    std::chrono::milliseconds connectTimeout{30000};      // per address, and for the CONNECT answer
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    std::shared_ptr<asio::ssl::context> tls;  // required for https and wss targets
    std::atomic<uint64_t>* connectionsOpened = nullptr;  // counts TCP connections made
};

// Connects to `target` directly or through the route's proxy.
// https, wss and ws targets go through a CONNECT tunnel; an http target's
// connection ends at the proxy, which the caller then addresses with
// absolute URIs. Must be awaited from a coroutine running on a strand:
// cancelling `ctx` closes the half-made connection through that strand.
// Sockets are created on `ioExecutor`.
asio::awaitable<Result<std::shared_ptr<Stream>>> dial(Context ctx, asio::any_io_executor ioExecutor, Target target,
                                                      Route route, DialSettings settings);

// Ends our sending side, behind everything already written, then reads and
// drops what the peer still sends, until it ends, `most` bytes have come or
// `limit` passes (then `closer` runs; `ctx` ending runs it too). The caller
// closes the stream after. Closing with the peer's bytes unread makes the
// kernel reset the connection, and a reset can take with it what we sent
// last before the peer has read it. Runs on `strand`.
asio::awaitable<void> lingerBeforeClose(Stream& stream, const Context& ctx, const asio::any_io_executor& strand,
                                        const std::function<void()>& closer, size_t most,
                                        std::chrono::milliseconds limit);

// Runs `fn` on `strand` once `ctx` is cancelled. When `withdraw()` on the
// result returns false, `fn` has run or is on its way: whatever it closes
// must not be reused.
Context::Registration postOnCancel(const Context& ctx, const asio::any_io_executor& strand, std::function<void()> fn);

// Text for a failure caused by the context ending, keeping the context's
// error (errCancelled or errDeadlineExceeded) as the cause.
Error contextError(const std::string& what, const Context& ctx);

}  // namespace fenn::net::detail
