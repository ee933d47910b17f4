#include "net/connection.hpp"
#include "net/roots.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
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

// Makes an awaited operation return its error code as a value instead of throwing, so each step
// can check the context before it judges the code.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr uint32_t maxProxyAnswerBytes = 64 * 1024;

Error codeError(const std::string& what, const error_code& ec) {
    return Error::fromCode(ec, what + ": " + ec.message());
}

// A colon marks an IPv6 literal, which needs brackets to keep its own colons apart from the
// port's: "::1" and 443 give "[::1]:443", "example.com" and 80 give "example.com:80". The host
// must come without brackets.
std::string hostPort(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

using Addresses = std::vector<asio::ip::address>;

asio::awaitable<Result<Addresses>> lookUp(Context ctx, std::string host, Resolver resolver);

// A lookup in flight, shared between the waiting dial and the lookup task,
// which may outlive the dial when it hangs.
struct Lookup {
    // The timer serves as an event: its expiry is out of reach, so a wait on it ends through
    // cancel().
    explicit Lookup(const asio::any_io_executor& strand) : wake(strand, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    // Empty until the lookup has finished, which is how the dial tells an answer from a cancelled
    // wait.
    std::optional<Result<Addresses>> result;
};

// The addresses to try for `host`, in the resolver's order. The lookup
// runs as a task of its own that the dial waits for, so that cancellation
// and the time limit end the wait even while a resolver hangs.
asio::awaitable<Result<Addresses>> resolve(const Context& ctx, const std::string& host, const Resolver& resolver,
                                           std::optional<std::chrono::milliseconds> timeout) {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return Addresses{literal};

    auto strand = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(strand);
    Context limited = timeout ? withTimeout(ctx, strand, *timeout) : ctx;
    asio::co_spawn(
        strand,
        [lookup, limited, host, resolver]() -> asio::awaitable<void> {
            auto found = co_await lookUp(limited, host, resolver);
            lookup->result.emplace(std::move(found));
            lookup->wake.cancel();
        },
        asio::detached);
    auto reg = postOnCancel(limited, strand, [lookup] { lookup->wake.cancel(); });
    if (!lookup->result && !limited.cancelled()) {
        auto [waited] = co_await lookup->wake.async_wait(tuple);
        (void)waited;
    }
    reg.withdraw();
    if (ctx.cancelled()) co_return fail(contextError("resolve " + host, ctx));
    if (!lookup->result) co_return fail(Error("resolve " + host + ": timed out").tagged(errNameNotResolved));
    co_return std::move(*lookup->result);
}

asio::awaitable<Result<Addresses>> lookUp(Context ctx, std::string host, Resolver resolver) {
    // Asio's own asynchronous lookups all take turns on one thread: a name
    // that never answers would hold up every other.
    static const Resolver system = threadedResolver(systemLookup(asio::ip::resolver_base::address_configured));
    const Resolver& use = resolver ? resolver : system;
    auto texts = co_await use(host);
    if (ctx.cancelled()) co_return fail(contextError("resolve " + host, ctx));
    // The system's errors name the host already.
    if (!texts && !resolver) co_return fail(Error(texts.error()).tagged(errNameNotResolved));
    if (!texts)
        co_return fail(
            Error::wrap("resolve " + host + ": " + texts.error().text(), texts.error()).tagged(errNameNotResolved));
    error_code ec;
    Addresses out;
    for (const auto& text : *texts) {
        auto addr = asio::ip::make_address(text, ec);
        if (ec) co_return fail(Error("resolve " + host + ": the resolver returned an invalid address"));
        out.push_back(addr);
    }
    if (out.empty()) co_return fail(Error("resolve " + host + ": no addresses").tagged(errNameNotResolved));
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
        if (settings.targetAddresses.filter) {
            auto allowed = settings.targetAddresses.filter(text);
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
    // CONNECT carries host:port as its request target instead of a path, and 11 is Beast's
    // notation for HTTP/1.1.
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (!proxy.authorization.empty()) request.set(http::field::proxy_authorization, proxy.authorization);

    auto [wec, written] = co_await http::async_write(stream, request, tuple);
    if (ctx.cancelled()) co_return fail(contextError(what, ctx));
    if (wec) co_return fail(codeError(what, wec));

    // Whatever is read past the header stays in this local buffer and would be lost on return; the
    // size check at the end keeps tunnel bytes from vanishing that way.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(maxProxyAnswerBytes);
    // A successful answer to CONNECT has no body, whatever its headers say.
    parser.skip(true);
    auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, tuple);
    // `ctx` here is the step's limited context, so this also fires on expiry; `dial` then replaces
    // the error with its own timeout text.
    if (ctx.cancelled()) co_return fail(contextError(what, ctx));
    if (rec) co_return fail(codeError(what, rec));
    const auto& answer = parser.get();
    // Any 2xx status opens the tunnel, not just 200.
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
    SSL* ssl = stream.tls()->native_handle();
    if (ssl == nullptr) return {};
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    return std::string(" (") + X509_verify_cert_error_string(result) + ")";
}

}  // namespace

// Posting keeps `fn` off the cancelling thread, since it touches sockets and timers that belong to
// the strand. It may thus run after the caller has moved on, so `fn` must own what it uses, as the
// shared pointers captured in this file do.
Context::Registration postOnCancel(const Context& ctx, const asio::any_io_executor& strand, std::function<void()> fn) {
    return ctx.onCancel([strand, fn = std::move(fn)] { asio::post(strand, fn); });
}

Error contextError(const std::string& what, const Context& ctx) {
    // Falls back to errCancelled when the context holds no error.
    Error cause = ctx.err().value_or(Error(errCancelled));
    return Error::wrap(what + ": " + cause.text(), cause);
}

// ---- TLS ----

namespace {

// Received bytes are read into a buffer that starts at this size and grows
// to the larger one on the first read that fills it: a connection that
// carries bulk then takes many records per system call.
constexpr size_t kSmallInputBytes = 17 * 1024;
constexpr size_t kLargeInputBytes = 256 * 1024;
// The plaintext one write encrypts at most before its output leaves.
constexpr size_t kMaxEncryptBytes = 256 * 1024;
// The plaintext of a full record.
constexpr size_t kRecordBytes = 16 * 1024;

using TlsState = TlsStream::State;

// The error of a failed step, as Asio's own TLS stream reports it (so that
// its texts, such as "certificate verify failed", stay the same).
error_code sslError(const TlsEngine& engine, TlsStep step) {
    if (step == TlsStep::closed) return asio::error::eof;
    const unsigned long queued = engine.failure().code;
    if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    return asio::ssl::error::unspecified_system_error;
}

}  // namespace

TlsStream::TlsStream(next_layer_type socket, ssl::context& context)
    : state_(std::make_shared<State>(std::move(socket))) {
    if (state_->engine.start(context.native_handle(), *state_) != TlsStep::done)
        state_->readError = state_->writeError = state_->handshakeError = asio::ssl::error::unspecified_system_error;
}

TlsStream::~TlsStream() = default;

bool TlsStream::input_buffered() const { return state_->inEnd > state_->inBegin || state_->engine.plaintextBuffered(); }

size_t TlsStream::write_now(std::span<const asio::const_buffer> buffers, error_code& ec) {
    State& s = *state_;
    ec = {};
    // Earlier output must leave first. While a flush runs, `sending` belongs to the asynchronous
    // write; otherwise one direct attempt is made. Zero bytes taken means the caller may offer the
    // same buffers again.
    if (s.outputPending() && (s.flushing || !s.sendNow(ec))) {
        if (!ec) ec = asio::error::would_block;
        return 0;
    }
    // From here the plaintext counts as taken, since its records cannot be withdrawn. The count
    // may be less than offered, and the caller must offer the rest again.
    const size_t taken = s.encrypt(buffers, ec);
    if (ec) return 0;
    // What the socket cannot take now waits in `sending` for the caller's
    // async_write_some.
    (void)s.sendNow(ec);
    if (ec) return 0;
    return taken;
}

// Returns the free tail of `in` for the next socket read. The region must stay in place until that
// read has been handed to `received`, so nothing may move or replace `in` in between.
asio::mutable_buffer TlsState::inputSpace() {
    if (!in) {
        in = std::make_unique<char[]>(kSmallInputBytes);
        inCapacity = kSmallInputBytes;
    }
    // With nothing unread, the whole buffer is regained without copying. Otherwise unread bytes
    // move to the front when less than a record's room is left: with capacity 17408, inBegin 5000
    // and inEnd 12000 the tail is 5408, so 7000 bytes move and 10408 become free.
    if (inBegin == inEnd) {
        inBegin = inEnd = 0;
    } else if (inBegin > 0 && inCapacity - inEnd < kRecordBytes) {
        std::memmove(in.get(), in.get() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
    }
    return asio::buffer(in.get() + inEnd, inCapacity - inEnd);
}

void TlsState::received(const error_code& ec, size_t n) {
    // The end is only noted here, apart from real errors, because complete records may still lie
    // in `in`; readNow and handshakeStep act on it once OpenSSL has run dry.
    if (ec == asio::error::eof) {
        eof = true;
    } else if (ec) {
        if (!readError) readError = ec;
        return;
    }
    // Tested before inEnd moves: a read that reaches exactly the end of the buffer probably left
    // more in the socket. The buffer grows once this way and does not shrink again.
    const bool filled = n > 0 && inEnd + n == inCapacity;
    inEnd += n;
    if (filled && inCapacity < kLargeInputBytes) {
        // This connection carries bulk: one read should bring many records.
        auto larger = std::make_unique<char[]>(kLargeInputBytes);
        std::memcpy(larger.get(), in.get() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
        in = std::move(larger);
        inCapacity = kLargeInputBytes;
    }
}

size_t TlsState::readNow(std::span<const asio::mutable_buffer> buffers, error_code& ec) {
    ec = {};
    size_t total = 0;
    size_t room = 0;
    for (const auto& buffer : buffers) room += buffer.size();
    if (room == 0) return 0;
    if (readError) {
        ec = readError;
        return 0;
    }
    // Every record that has arrived, as far as the buffers reach.
    for (const auto& buffer : buffers) {
        size_t got = 0;
        const TlsStep step = engine.read(std::span(static_cast<char*>(buffer.data()), buffer.size()), got);
        total += got;
        if (step == TlsStep::done) continue;
        if (step != TlsStep::wantInput) {
            // Plaintext read before the end or the failure goes first.
            const error_code failure = sslError(engine, step);
            if (failure != asio::error::eof) readError = failure;
            if (total == 0) ec = failure;
        }
        break;
    }
    // Reading may make output (a key update's answer): it leaves at once
    // when the socket has room, else with the next flush.
    if (!engine.output().empty() && !flushing) {
        error_code ignored;
        (void)sendNow(ignored);
    }
    if (total > 0 || ec) return total;
    if (eof) {
        // Without the far end's close_notify the stream was cut short, as
        // Asio's own TLS stream reports it.
        ec = engine.closeReceived() && inBegin == inEnd ? error_code(asio::error::eof)
                                                        : error_code(asio::ssl::error::stream_truncated);
        return 0;
    }
    ec = asio::error::would_block;
    return 0;
}

size_t TlsState::encrypt(std::span<const asio::const_buffer> buffers, error_code& ec) {
    ec = {};
    if (writeError) {
        ec = writeError;
        return 0;
    }
    size_t taken = 0;
    pieces.clear();
    for (const auto& buffer : buffers) {
        const size_t length = std::min(buffer.size(), kMaxEncryptBytes - taken);
        if (length > 0) pieces.emplace_back(static_cast<const char*>(buffer.data()), length);
        taken += length;
        if (taken == kMaxEncryptBytes) break;
    }
    const TlsStep step = engine.seal(pieces);
    pieces.clear();
    if (step != TlsStep::done) {
        ec = writeError = sslError(engine, step);
        return 0;
    }
    return taken;
}

bool TlsState::sendNow(error_code& ec) {
    ec = {};
    if (writeError) {
        ec = writeError;
        return false;
    }
    if (flushing) return false;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::string& pending = engine.output();
    while (!ec) {
        if (sent == sending.size()) {
            sending.clear();
            sent = 0;
            if (pending.empty()) return true;
            std::swap(sending, pending);
        } else if (!pending.empty()) {
            // The rest and what came since leave together.
            sending.erase(0, sent);
            sent = 0;
            sending += pending;
            pending.clear();
        }
        const size_t n = socket.write_some(asio::buffer(sending.data() + sent, sending.size() - sent), ec);
        sent += n;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        return false;
    }
    writeError = ec;
    return false;
}

void TlsState::startFlush(const asio::any_io_executor& ex) {
    // One asynchronous write at a time. A waiter registered meanwhile is served by the completion
    // of the write already running.
    if (flushing) return;
    error_code ec;
    // Tries the socket directly first. If that settles the matter, the waiter is posted, since
    // calling it here would complete an operation inside the call that started it.
    if (sendNow(ec) || ec) {
        if (flushWaiter) {
            // `ex` is the waiting operation's own executor.
            auto waiter = std::move(flushWaiter);
            asio::post(ex, [waiter = std::move(waiter), ec]() mutable { std::move(waiter)(ec); });
        }
        return;
    }
    // From here until the handler runs, sendNow leaves `sending` alone. `self` keeps the State,
    // and so the buffer and the socket, alive even if the TlsStream is destroyed meanwhile.
    flushing = true;
    auto self = shared_from_this();
    socket.async_write_some(
        asio::buffer(sending.data() + sent, sending.size() - sent),
        asio::bind_executor(ex, [self, ex](error_code written, size_t n) {
            // Cleared first, or the sendNow and startFlush below would refuse to act.
            self->flushing = false;
            self->sent += n;
            if (written && !self->writeError) self->writeError = written;
            error_code ec = self->writeError;
            // Output may have been added during the write. It is tried directly, and another
            // asynchronous write starts only if the socket is full again; in all other cases the
            // waiter gets its result.
            if (!ec && self->outputPending() && !self->sendNow(ec) && !ec) {
                self->startFlush(ex);
                return;
            }
            if (self->flushWaiter) {
                // This runs on `ex`, the waiting operation's own executor.
                auto waiter = std::move(self->flushWaiter);
                std::move(waiter)(ec);
            }
        }));
}

void TlsState::waitFlush(asio::any_completion_handler<void(error_code)> waiter, const asio::any_io_executor& ex) {
    // Swapped in: Boost 1.81's move assignment of any_completion_handler
    // wraps the handler in itself without end.
    flushWaiter.swap(waiter);
    // The waiter must be in place before this call, which may finish at once and hand over the
    // result.
    startFlush(ex);
}

TlsState::Next TlsState::handshakeStep(error_code& ec) {
    ec = {};
    const bool output = !engine.output().empty() || sent < sending.size();
    if (handshakeError || handshakeDone) {
        // An alert about the failure goes to the far end before it is
        // reported.
        if (output) return Next::flush;
        ec = handshakeError;
        return Next::done;
    }
    const TlsStep step = engine.handshake();
    const bool made = !engine.output().empty() || sent < sending.size();
    if (step == TlsStep::done) {
        handshakeDone = true;
        return !engine.output().empty() ? Next::flush : Next::done;
    }
    if (step == TlsStep::wantInput) {
        if (made) return Next::flush;
        if (readError) {
            ec = handshakeError = readError;
            return Next::done;
        }
        if (eof) {
            ec = handshakeError = asio::ssl::error::stream_truncated;
            return Next::done;
        }
        return Next::read;
    }
    handshakeError = sslError(engine, step);
    if (made) return Next::flush;
    ec = handshakeError;
    return Next::done;
}

Status Stream::startTls(ssl::context& context, const std::string& host) {
    tls_ = std::make_unique<tls_type>(std::move(socket_), context);
    SSL* ssl = tls_->native_handle();
    if (ssl == nullptr) return fail(Error("TLS setup for " + host + " failed"));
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
    // Closing ends the operations pending on the socket with an error, which is how an expired
    // step in `dial` gets to resume. Errors are ignored, so closing twice does no harm.
    socket.close(ignored);
}

asio::awaitable<void> lingerBeforeClose(Stream& stream, const Context& ctx, const asio::any_io_executor& strand,
                                        const std::function<void()>& closer, size_t most,
                                        std::chrono::milliseconds limit) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    const Context bounded = withTimeout(ctx, strand, limit);
    auto reg = postOnCancel(bounded, strand, closer);
    std::array<char, 16 * 1024> sink{};
    for (size_t total = 0; total < most;) {
        auto [rec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        total += n;
    }
    reg.withdraw();
    bounded.cancel();
}

bool Stream::idleAndUsable() {
    auto& s = socket();
    if (!s.is_open()) return false;
    // Bytes already taken from the socket would not show up in the peek below, so they are looked
    // for first.
    if (tls_ && tls_->input_buffered()) return false;
    error_code ec;
    s.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    // The peek leaves any byte in place. Data gives no error and a close by the peer gives eof;
    // only "would block" means that the connection is quiet.
    s.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    const bool quiet = ec == asio::error::would_block || ec == asio::error::try_again;
    error_code ignored;
    // Direct writes check the mode and set non-blocking again themselves, so they do not depend on
    // what is left here.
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
        // The constructor did not complete, so nothing else owns `native`. After a success the
        // shared context frees it, which is why the later error returns do not.
        SSL_CTX_free(native);
        return fail(Error("TLS is not available"));
    }
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail(Error("TLS setup failed"));
    if (!loadTrustedRoots(native)) return fail(Error("TLS could not load the system's trusted roots"));
    // With this a client handshake fails unless the peer's chain verifies; startTls adds the check
    // of the host.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> dial(Context ctx, asio::any_io_executor ioExecutor, Target target,
                                                      Route route, DialSettings settings) {
    auto strand = co_await asio::this_coro::executor;
    const std::optional<ProxyEndpoint>& proxy = route.proxy;
    if (target.tls() && !settings.tls) co_return fail(Error("TLS is not available"));

    const std::string& dialHost = proxy ? proxy->host : target.host;
    const uint16_t dialPort = proxy ? proxy->port : settings.dialPortOverride.value_or(target.port);
    auto addresses = co_await resolve(ctx, dialHost, settings.resolver, settings.resolveTimeout);
    if (!addresses) co_return fail(addresses.error());
    if (settings.targetAddresses.refuseNameOnAnyFiltered && settings.targetAddresses.filter) {
        for (const auto& addr : *addresses) {
            auto allowed = settings.targetAddresses.filter(addr.to_string());
            if (!allowed) co_return fail(std::move(allowed.error()));
        }
    }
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

namespace fenn::net {

const ErrorIdentity errNameNotResolved{"The name did not resolve"};

namespace {

namespace asio = boost::asio;

std::atomic<size_t> gLookupThreads{0};

// One lookup between its thread and the coroutine waiting for it. The
// thread holds it by shared ownership, so a waiter that gave up (or whose
// io_context is gone) costs the thread nothing it could touch after free.
struct PendingLookup {
    std::mutex mutex;
    std::optional<Result<std::vector<std::string>>> result;
    // Set while a waiter is there; the thread calls it, under the mutex,
    // once the result is in.
    std::function<void()> wake;
};

// Waits on a strand of its own, where the wake-up and the wait are
// serialised: the wake is posted here, so it cannot run before the wait
// has started, nor while the timer goes.
asio::awaitable<Result<std::vector<std::string>>> awaitLookup(std::shared_ptr<PendingLookup> pending,
                                                              std::string host) {
    // Cancellation is a result here, not an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto strand = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    // However this frame ends (also destroyed with its io_context while it
    // waits), the thread no longer reaches the timer.
    struct Forget {
        PendingLookup& pending;
        ~Forget() {
            std::lock_guard lock(pending.mutex);
            pending.wake = nullptr;
        }
    } forget{*pending};
    for (;;) {
        std::optional<Result<std::vector<std::string>>> result;
        {
            std::lock_guard lock(pending->mutex);
            if (pending->result) {
                result = std::move(pending->result);
            } else if (!pending->wake) {
                pending->wake = [strand, weak = std::weak_ptr<asio::steady_timer>(timer)] {
                    asio::post(strand, [weak] {
                        if (auto t = weak.lock()) t->cancel();
                    });
                };
            }
        }
        if (result) co_return std::move(*result);
        auto [ec] = co_await timer->async_wait(detail::tuple);
        (void)ec;
        // A caller that stops waiting leaves the thread to finish alone.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return fail(Error("resolve " + host + ": cancelled"));
    }
}

// Takes one of the kMaxLookupThreads places; false when all are taken.
bool takeLookupPlace() {
    size_t running = gLookupThreads.load();
    while (running < kMaxLookupThreads) {
        if (gLookupThreads.compare_exchange_weak(running, running + 1)) return true;
    }
    return false;
}

Status startLookupThread(std::shared_ptr<const BlockingLookup> lookup, std::string host,
                         std::shared_ptr<PendingLookup> pending) {
    if (!takeLookupPlace()) return fail(Error("resolve " + host + ": too many name lookups are under way"));
    try {
        std::thread([lookup = std::move(lookup), host = std::move(host), pending = std::move(pending)] {
            Result<std::vector<std::string>> found = fail(Error("resolve " + host + ": the lookup failed"));
            try {
                found = (*lookup)(host);
            } catch (...) {
            }
            {
                std::lock_guard lock(pending->mutex);
                pending->result.emplace(std::move(found));
                if (pending->wake) pending->wake();
            }
            gLookupThreads.fetch_sub(1);
        }).detach();
    } catch (...) {
        gLookupThreads.fetch_sub(1);
        return fail(Error("resolve " + host + ": could not start a name lookup"));
    }
    return {};
}

}  // namespace

namespace detail {

BlockingLookup systemLookup(asio::ip::resolver_base::flags flags) {
    return [flags](const std::string& host) -> Result<std::vector<std::string>> {
        // getaddrinfo reads up to the first NUL: such a name would be
        // looked up as another one.
        if (host.find('\0') != std::string::npos) return fail(Error("resolve: invalid host name"));
        // A synchronous resolve runs getaddrinfo on the calling thread; the
        // io_context is only what the resolver object needs to exist.
        asio::io_context local;
        asio::ip::tcp::resolver resolver(local);
        boost::system::error_code ec;
        const std::string service;
        auto results = resolver.resolve(host, service, flags, ec);
        if (ec) return fail(Error::fromCode(ec, "resolve " + host + ": " + ec.message()));
        std::vector<std::string> out;
        for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
        return out;
    };
}

}  // namespace detail

Resolver threadedResolver(BlockingLookup lookup) {
    auto shared = std::make_shared<const BlockingLookup>(std::move(lookup));
    return [shared](std::string host) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
        auto pending = std::make_shared<PendingLookup>();
        auto started = startLookupThread(shared, host, pending);
        if (!started) co_return fail(started.error());
        auto executor = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(executor);
        auto waiting = asio::co_spawn(strand, awaitLookup(std::move(pending), host), asio::use_awaitable);
        co_return co_await std::move(waiting);
    };
}

size_t lookupThreadsRunning() { return gLookupThreads.load(); }

Resolver systemResolver() {
    // No AI_ADDRCONFIG: every address of both families is wanted, so that
    // each of them can be checked before any is used.
    static const Resolver all = threadedResolver(detail::systemLookup(asio::ip::resolver_base::flags()));
    return all;
}

}  // namespace fenn::net
