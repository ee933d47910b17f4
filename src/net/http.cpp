/*
 * Sends HTTP/1.1 requests and returns the answer whole or hands its body to a handler piece by
 * piece, keeping connections for later requests. A request is checked, routed and built once, then
 * sent on a pooled or newly dialled connection, where the write, head and body steps run in that
 * order and report through one shared outcome. The outcome decides whether the connection returns
 * to the pool and whether the request may be sent a second time. Cancellation and timers work by
 * closing the connection, so they must be withdrawn before it is pooled.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/context_async.hpp"
#include "net/connection.hpp"
#include "net/http_parser.hpp"
#include "net/url.hpp"

namespace fenn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using detail::Stream;

namespace {

// Makes each co_await yield the error code beside the result instead of throwing, so the steps
// below can sort failures by their code.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// 1xx answers a server may send ahead of the real one.
constexpr int maxInformational = 8;
constexpr size_t bodyChunkBytes = 64 * 1024;

using Request = http::request<http::string_body>;

// Methods whose repetition is harmless: a request that may have been lost
// on a stale connection is sent again only for these.
bool isIdempotent(std::string_view method) {
    // The comparison is exact, so "get" in lower case does not count. POST and PATCH are left out
    // because the server may have acted on a request whose answer was lost.
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
           method == "TRACE";
}

Error codeError(const std::string& what, const error_code& ec) {
    return Error::fromCode(ec, what + ": " + ec.message());
}

// What one attempt leaves for run: either a response or an error is set when it ends. The flags
// describe how far the attempt got, and run reads them to choose between pooling, sending again
// and failing.
struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<Error> error;
    bool reusable = false;     // read completely, both sides keep the connection open
    bool failedWriting = false;  // the request was not fully handed over
    bool nothingRead = false;  // not one byte of an answer arrived
    bool timedOut = false;     // the response-header limit ran out
    bool bodyComplete = false; // a streamed body arrived to its end
};

// Fails a streamed body that goes silent: one timer for the whole body,
// whose deadline each read moves forward, so bulk reads cost no timer of
// their own. Runs on the exchange's strand; `onExpiry` closes the stream.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
public:
    IdleWatch(const asio::any_io_executor& strand, std::chrono::milliseconds limit, std::function<void()> onExpiry)
        : timer_(strand), limit_(limit), onExpiry_(std::move(onExpiry)) {}

    // Moves only the deadline when a wait is already pending. With a limit of 30 s, a timer set at
    // 0 s and a renewal at 12 s, the timer wakes at 30 s, finds the deadline at 42 s and waits
    // again until then.
    void renew() {
        deadline_ = std::chrono::steady_clock::now() + limit_;
        if (!armed_ && !stopped_) arm();
    }
    void stop() {
        // The flag is needed besides the cancel: a timer that has already run out may have its
        // handler queued with no error, and cancelling no longer reaches it.
        stopped_ = true;
        timer_.cancel();
    }
    bool expired() const { return expired_; }

private:
    void arm() {
        armed_ = true;
        timer_.expires_at(deadline_);
        // The handler holds a reference to the watch, so the watch outlives the body read until
        // the cancelled wait has been delivered.
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            self->armed_ = false;
            if (ec || self->stopped_) return;
            if (std::chrono::steady_clock::now() >= self->deadline_) {
                self->expired_ = true;
                self->onExpiry_();
            } else {
                self->arm();
            }
        });
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    std::function<void()> onExpiry_;
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    bool stopped_ = false;
    bool expired_ = false;
};

// Stops the watch on every way out of a body read, errors and exceptions included. A timer left
// pending would later close a connection that may by then be pooled or serving another exchange.
struct IdleWatchStop {
    std::shared_ptr<IdleWatch> watch;
    ~IdleWatchStop() {
        if (watch) watch->stop();
    }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Returns a copy of the first match in the order of the list; further fields of the same name
    // have to be read from headers directly.
    for (const auto& [key, value] : headers) {
        if (detail::equalsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    explicit Impl(HttpClientOptions o) : options(std::move(o)) {}

    HttpClientOptions options;
    // Counted through a pointer handed to the dial and read by connectionsOpened without the
    // mutex, hence atomic.
    std::atomic<uint64_t> opened{0};

    // Guards idle and tls. The pool methods close streams only after releasing it, so a close
    // never holds up other exchanges at the pool.
    std::mutex mutex;
    // Connections not in use, by the key that run builds. A list in the map is never left empty
    // once the lock is released; takeIdle calls back() without a check and relies on that.
    std::map<std::string, std::vector<std::shared_ptr<Stream>>> idle;
    // Made on the first https exchange, so that an http-only client never
    // loads the trusted roots.
    std::optional<Result<std::shared_ptr<asio::ssl::context>>> tls;

    Result<std::shared_ptr<asio::ssl::context>> tlsContext() {
        std::lock_guard lock(mutex);
        // The first result is kept, a failure as well as a context, and each later https exchange
        // gets the same one. The lock is held while it is made, so concurrent first exchanges make
        // it once.
        if (!tls) tls = detail::makeClientTlsContext();
        return *tls;
    }

    // Takes the most recently returned connection first. One that is no longer usable is closed
    // and the next is tried, until the key has none left and the caller must dial. A stream that
    // is handed out has left the map, so no two exchanges can share it.
    std::shared_ptr<Stream> takeIdle(const std::string& key) {
        for (;;) {
            std::shared_ptr<Stream> stream;
            {
                std::lock_guard lock(mutex);
                auto it = idle.find(key);
                if (it == idle.end()) return nullptr;
                stream = std::move(it->second.back());
                it->second.pop_back();
                if (it->second.empty()) idle.erase(it);
            }
            if (stream->idleAndUsable()) return stream;
            stream->close();
        }
    }

    void putIdle(const std::string& key, std::shared_ptr<Stream> stream) {
        {
            std::lock_guard lock(mutex);
            auto& list = idle[key];
            // Over the limit the returned connection is closed and the ones already waiting stay.
            if (list.size() < options.maxIdlePerHost) {
                list.push_back(std::move(stream));
                return;
            }
            // With a limit of 0 the lookup above has just created an empty list, which must go
            // again to keep the rule that takeIdle depends on.
            if (list.empty()) idle.erase(key);
        }
        stream->close();
    }

    void closeIdle() {
        std::map<std::string, std::vector<std::shared_ptr<Stream>>> dropped;
        {
            std::lock_guard lock(mutex);
            // Swapping empties the pool at once under the lock and leaves the closing for
            // afterwards. Connections in use are not in the map and are not touched; they may be
            // pooled again when their exchange ends.
            dropped.swap(idle);
        }
        for (auto& [key, list] : dropped) {
            for (auto& stream : list) stream->close();
        }
    }

    // One request on one connection, in three steps: the request written,
    // the head read (past any 1xx answers, under the header limit and
    // timer), then the body kept whole up to a limit or handed to a
    // handler as it arrives.
    struct Exchange {
        // The references point into the frames of run and roundTrip, so an Exchange must not
        // outlive the round trip it describes.
        const Context& ctx;
        Stream& stream;
        std::function<void()> closer;
        const std::string& what;
    };
    // What the head step leaves for the body step.
    struct Head {
        // Half the 32-bit range caps the limit: a setting above 2147483647 becomes 2147483647,
        // which leaves room to add the slack. The buffer is sized from limit, so limit has to stay
        // declared before it.
        explicit Head(size_t maxHeaderBytes)
            : limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, std::numeric_limits<uint32_t>::max() / 2))),
              // Bounded, so that a chunk-size line or trailer without end
              // fails the read instead of growing without limit.
              buffer(limit + detail::kFramingSlackBytes) {}
        uint32_t limit;
        // Shared by the head and body steps, since reading the head may also pull in the first
        // bytes of the body. Whatever is left here at the end rules out reuse.
        beast::flat_buffer buffer;
        std::optional<detail::BoundedParser<false>> parser;
        bool clean = true;  // the header timer did not fire as the head arrived
    };
    // A body handed to a handler: the window it is read into and the
    // silence limit over the whole body.
    struct BodyRead {
        BodyRead(const Exchange& e, Head& h, const HttpStreamHandler& on) : x(e), got(h), handler(on) {}
        const Exchange& x;
        Head& got;
        const HttpStreamHandler& handler;
        std::vector<char> window = std::vector<char>(bodyChunkBytes);
        IdleWatchStop idle;
        std::optional<std::chrono::milliseconds> silence;
        Outcome out;
        // Turns a read error into the one to report. It asks for the causes that close the stream
        // first, because after such a close the code itself only tells that the read broke off.
        Error failure(error_code ec) const;
    };

    asio::awaitable<Result<HttpResponse>> run(Context ctx, HttpRequest request, size_t bodyLimit,
                                              std::optional<HttpStreamHandler> handler,
                                              asio::any_io_executor ioExecutor);
    asio::awaitable<Outcome> roundTrip(const Context& ctx, std::shared_ptr<Stream> stream, const Request& message,
                                       bool head, size_t bodyLimit, const HttpStreamHandler* handler,
                                       const std::string& what);
    asio::awaitable<bool> writeRequest(const Exchange& x, const Request& message, Outcome& out);
    asio::awaitable<bool> readHead(const Exchange& x, bool head, Head& got, Outcome& out);
    asio::awaitable<bool> readBody(const Exchange& x, Head& got, size_t bodyLimit, HttpResponse& response,
                                   Outcome& out);
    asio::awaitable<Outcome> streamBody(const Exchange& x, Head& got, const HttpStreamHandler& handler);
    asio::awaitable<void> streamDelimited(BodyRead& body);
    asio::awaitable<void> streamChunked(BodyRead& body);
};

asio::awaitable<Result<HttpResponse>> HttpClient::Impl::run(Context ctx, HttpRequest request, size_t bodyLimit,
                                                            std::optional<HttpStreamHandler> handler,
                                                            asio::any_io_executor ioExecutor) {
    // Everything up to the routing works on the request alone, so an invalid request fails before
    // a connection is taken or dialled.
    auto target = detail::parseTarget(request.url);
    if (!target) co_return fail(target.error());
    if (target->scheme != "http" && target->scheme != "https") {
        co_return fail(Error("unsupported URL scheme \"" + target->scheme + "\""));
    }
    if (!detail::isHttpToken(request.method)) co_return fail(Error("invalid HTTP method"));
    for (const auto& [name, value] : request.headers) {
        if (!detail::isHttpToken(name)) co_return fail(Error("invalid HTTP header name"));
        // The name may be quoted here because it has just passed the token check; the value is
        // left out of the text.
        if (!detail::isFieldValue(value)) co_return fail(Error("invalid value for HTTP header " + name));
        // These three follow from the URL and the body. A second value from the caller could
        // contradict the real length of the message and make the server misjudge where it ends.
        if (detail::equalsIgnoreCase(name, "Host") || detail::equalsIgnoreCase(name, "Content-Length") ||
            detail::equalsIgnoreCase(name, "Transfer-Encoding")) {
            co_return fail(Error("HTTP header " + name + " is set by the HTTP client"));
        }
    }
    const std::string what = request.method + " " + target->origin();

    auto route = detail::routeTo(options, *target);
    if (!route) co_return fail(Error::wrap(what + ": " + route.error().text(), route.error()));
    const std::optional<detail::ProxyEndpoint>& proxy = route->proxy;
    const std::string& proxyUrl = route->proxyUrl;
    // Plain http goes to the proxy itself, addressed by absolute URI; https
    // travels through a tunnel and looks direct from here on.
    const bool forward = proxy && !target->tls();

    Request message;
    message.method_string(request.method);
    // For a path and query of /a?b=1 a forwarding proxy is sent the origin followed by /a?b=1,
    // while a server reached directly or by tunnel gets just /a?b=1.
    message.target(forward ? target->origin() + target->pathAndQuery : target->pathAndQuery);
    message.version(11);
    message.set(http::field::host, target->authority);
    // Inserting keeps repeated fields of one name, where set would leave only the last.
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    // Only a forwarded request carries the proxy's credential. Inside a tunnel this message
    // reaches the target, which must not see it.
    if (forward && !proxy->authorization.empty()) message.set(http::field::proxy_authorization, proxy->authorization);
    if (request.body) {
        // The body is moved once into message, which stays unchanged through the loop below, so a
        // second attempt can send the same bytes.
        message.body() = std::move(*request.body);
        message.content_length(message.body().size());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // States the missing body outright for methods that normally have one, so that a server
        // does not ask for a length or wait for content.
        message.content_length(0);
    }

    detail::DialSettings settings;
    static_cast<DialOptions&>(settings) = options;
    settings.connectTimeout = options.connectTimeout;
    settings.tlsHandshakeTimeout = options.tlsHandshakeTimeout;
    // The counter lives in this Impl, which exchange and stream keep alive until the run has
    // ended.
    settings.connectionsOpened = &opened;
    if (target->tls()) {
        auto context = tlsContext();
        if (!context) co_return fail(Error::wrap(what + ": " + context.error().text(), context.error()));
        settings.tls = *context;
    }

    const std::string key = target->scheme + "://" + target->host + ":" + std::to_string(target->port) + " " + proxyUrl;
    const bool head = request.method == "HEAD";
    for (int attempt = 0;; ++attempt) {
        if (ctx.cancelled()) co_return fail(detail::contextError(what, ctx));
        // Only the first attempt may use the pool. The second dials, so reused is false and it
        // cannot be repeated: a request is sent at most twice.
        std::shared_ptr<Stream> stream = attempt == 0 ? takeIdle(key) : nullptr;
        const bool reused = stream != nullptr;
        if (!stream) {
            auto dialled = co_await detail::dial(ctx, ioExecutor, *target, *route, settings);
            if (!dialled) co_return fail(Error::wrap(what + ": " + dialled.error().text(), dialled.error()));
            stream = std::move(*dialled);
        }
        const HttpStreamHandler* streaming = handler ? &*handler : nullptr;
        Outcome out = co_await roundTrip(ctx, stream, message, head, bodyLimit, streaming, what);
        if (out.response) {
            // Pooling comes after roundTrip has withdrawn its cancel callback; until then a close
            // could still be on its way to this stream.
            if (out.reusable) putIdle(key, std::move(stream));
            co_return std::move(*out.response);
        }
        // A pooled connection the server dropped while it sat idle fails
        // on first use. Sending again is safe when the request never left
        // whole, or when nothing came back and repeating it is harmless.
        const bool retry = reused && !ctx.cancelled() && !out.timedOut &&
                           (out.failedWriting || (out.nothingRead && isIdempotent(request.method)));
        // A handler never sees two attempts: both grounds for a retry arise before a head is
        // complete, so onHead has not been called yet.
        if (!retry) co_return fail(std::move(*out.error));
    }
}

asio::awaitable<Outcome> HttpClient::Impl::roundTrip(const Context& ctx, std::shared_ptr<Stream> stream,
                                                     const Request& message, bool head, size_t bodyLimit,
                                                     const HttpStreamHandler* handler, const std::string& what) {
    // The closer holds its own reference to the stream, so a close that was posted late still
    // finds a live object.
    Exchange x{ctx, *stream, [stream] { stream->close(); }, what};
    auto strand = co_await asio::this_coro::executor;
    // Registered before the first write, so that cancelling interrupts a stalled write or read by
    // closing the stream under it.
    auto reg = detail::postOnCancel(ctx, strand, x.closer);
    Outcome out;

    if (!co_await writeRequest(x, message, out)) co_return out;
    Head got(options.maxHeaderBytes);
    if (!co_await readHead(x, head, got, out)) co_return out;

    if (handler) {
        HttpResponse response;
        response.status = got.parser->status;
        response.headers = got.parser->headers;
        std::optional<uint64_t> declared;
        if (auto length = got.parser->content_length()) declared = *length;
        // The handler sees status and headers before any body byte, with the declared length if
        // there is one, and chooses whether the body is read. Its error ends the exchange, and the
        // connection is not pooled.
        auto action = handler->onHead(response, declared);
        if (!action) {
            out.error = std::move(action.error());
            co_return out;
        }
        // True already for an answer without a body, such as one to HEAD. If the handler declines
        // the body, the response is still returned but the connection is not kept.
        bool complete = got.parser->is_done();
        if (*action == BodyAction::Read && !head) {
            Outcome body = co_await streamBody(x, got, *handler);
            if (body.error) co_return body;
            complete = body.bodyComplete;
        }
        // A failed withdraw means the close may already be queued; pooling the stream then would
        // let it hit the next exchange.
        const bool clean = reg.withdraw() && got.clean;
        // Bytes left in the buffer belong to no request and would be lost to the next one, and
        // after 101 the connection speaks another protocol, so neither case is pooled.
        out.reusable = *action == BodyAction::Read && clean && complete && got.parser->keep_alive() &&
                       message.keep_alive() && got.buffer.size() == 0 && response.status != 101;
        out.response = std::move(response);
        co_return out;
    }

    HttpResponse response;
    response.status = got.parser->status;
    response.headers = std::move(got.parser->headers);
    if (!co_await readBody(x, got, bodyLimit, response, out)) co_return out;
    const bool clean = reg.withdraw() && got.clean;
    // A body cut at its limit leaves unread bytes on the connection, which the next exchange would
    // take for the start of its own answer.
    out.reusable = clean && !response.bodyTooLarge && got.parser->is_done() && got.parser->keep_alive() &&
                   message.keep_alive() && got.buffer.size() == 0 && response.status != 101;
    out.response = std::move(response);
    co_return out;
}

asio::awaitable<bool> HttpClient::Impl::writeRequest(const Exchange& x, const Request& message, Outcome& out) {
    auto [wec, written] = co_await http::async_write(x.stream, message, tuple);
    if (!wec) co_return true;
    out.failedWriting = true;
    // Cancellation closes the stream and so surfaces as a write error; the context is asked first
    // to report the true cause.
    out.error = x.ctx.cancelled() ? detail::contextError(x.what, x.ctx) : codeError(x.what + ": sending the request", wec);
    co_return false;
}

asio::awaitable<bool> HttpClient::Impl::readHead(const Exchange& x, bool head, Head& got, Outcome& out) {
    auto strand = co_await asio::this_coro::executor;
    Context headerCtx = x.ctx;
    Context::Registration headerReg;
    if (options.responseHeaderTimeout) {
        // The limit spans the whole loop below, so interim answers do not extend it.
        headerCtx = withTimeout(x.ctx, strand, *options.responseHeaderTimeout);
        headerReg = detail::postOnCancel(headerCtx, strand, x.closer);
    }
    for (int informational = 0;; ++informational) {
        // A parser handles a single message, so each answer gets a new one. The buffer is kept, as
        // it may already hold the start of the next answer.
        got.parser.emplace();
        got.parser->header_limit(got.limit);
        // Our own limit applies, on the bytes kept, in the body step.
        got.parser->body_limit(boost::none);
        // An answer to HEAD may declare a length though no body follows; without this the parser
        // would wait for one.
        if (head) got.parser->skip(true);
        auto [rec, read] = co_await http::async_read_header(x.stream, got.buffer, *got.parser, tuple);
        if (rec) {
            // Holds only when the very first answer brought no byte at all. After an interim
            // answer the server has evidently seen the request, which makes it no longer a stale
            // connection.
            out.nothingRead = informational == 0 && !got.parser->got_some() && got.buffer.size() == 0;
            // The caller's context comes before the header limit, so that a cancelled call is not
            // reported as a slow server.
            if (x.ctx.cancelled()) {
                out.error = detail::contextError(x.what, x.ctx);
            } else if (headerCtx.cancelled()) {
                out.timedOut = true;
                out.error = Error(x.what + ": timed out awaiting the response headers");
            } else if (rec == http::error::header_limit || rec == http::error::buffer_overflow) {
                out.error = Error(x.what + ": the response headers exceed " + std::to_string(got.limit) + " bytes");
            } else {
                out.error = codeError(x.what + ": reading the response", rec);
            }
            co_return false;
        }
        const int status = got.parser->status;
        // 101 is final although it is a 1xx status, since no further HTTP answer follows it.
        if (status < 100 || status > 199 || status == 101) break;
        // Eight interim answers, counted 0 to 7, are skipped; a ninth finds the count at 8 and
        // fails the exchange, so a server cannot keep it here by sending them without end.
        if (informational == maxInformational) {
            out.error = Error(x.what + ": too many informational responses");
            co_return false;
        }
    }
    // When the limit ran out just as the headers arrived, the close is
    // already on its way and this connection cannot be kept.
    got.clean = !options.responseHeaderTimeout || headerReg.withdraw();
    co_return true;
}

asio::awaitable<bool> HttpClient::Impl::readBody(const Exchange& x, Head& got, size_t bodyLimit,
                                                 HttpResponse& response, Outcome& out) {
    // One byte more than a small limit is enough: a limit of 10 needs 11 bytes. From 65536 upwards
    // the fixed chunk size is used, which also keeps the addition from overflowing.
    std::vector<char> chunk(bodyLimit >= bodyChunkBytes ? bodyChunkBytes : bodyLimit + 1);
    auto& parser = *got.parser;
    while (!parser.is_done()) {
        // Ask for no more than one byte past the limit, so a longer body is
        // noticed without ever being held.
        const size_t room = bodyLimit - response.body.size();
        // With a limit of 100 and 90 bytes held, room is 10 and 11 are asked for. If all 11 arrive
        // the body has 101 bytes, is cut back to 100 and is marked too large. A body of exactly
        // 100 ends without the mark.
        const size_t want = room >= chunk.size() ? chunk.size() : room + 1;
        parser.data = chunk.data();
        parser.size = want;
        auto [rec, read] = co_await http::async_read(x.stream, got.buffer, parser, tuple);
        // A full chunk is reported as need_buffer, which here only means that the next round must
        // supply space again.
        if (rec == http::error::need_buffer) rec = {};
        // The parser lowers size by what it stores, so the difference is the number of body bytes
        // that this read delivered.
        response.body.append(chunk.data(), want - parser.size);
        if (rec) {
            out.error = x.ctx.cancelled() ? detail::contextError(x.what, x.ctx)
                                          : codeError(x.what + ": reading the response body", rec);
            co_return false;
        }
        if (response.body.size() > bodyLimit) {
            response.body.resize(bodyLimit);
            response.bodyTooLarge = true;
            break;
        }
    }
    co_return true;
}

asio::awaitable<Outcome> HttpClient::Impl::streamBody(const Exchange& x, Head& got, const HttpStreamHandler& handler) {
    auto strand = co_await asio::this_coro::executor;
    BodyRead body{x, got, handler};
    if (options.bodyReadTimeout) body.idle.watch = std::make_shared<IdleWatch>(strand, *options.bodyReadTimeout, x.closer);
    body.silence = options.bodyReadTimeout;
    // An answer with no body to read is complete at once, and onBody is never called for it.
    if (got.parser->is_done()) {
        body.out.bodyComplete = true;
        co_return std::move(body.out);
    }
    if (got.parser->chunked()) {
        co_await streamChunked(body);
    } else {
        co_await streamDelimited(body);
    }
    co_return std::move(body.out);
}

Error HttpClient::Impl::BodyRead::failure(error_code ec) const {
    if (x.ctx.cancelled()) return detail::contextError(x.what, x.ctx);
    // The watch ends a silent body by closing the stream, so its flag is what tells this apart
    // from a connection that broke by itself.
    if (idle.watch && idle.watch->expired())
        return Error(x.what + ": the server sent nothing for " + std::to_string(silence->count()) + " ms");
    return codeError(x.what + ": reading the response body", ec);
}

// A body delimited by its length or by the end of the connection has no
// framing left to parse: it is read straight into the window, with every
// record that has already arrived taken at once, so that bulk transfers
// cost one wait per window at most.
asio::awaitable<void> HttpClient::Impl::streamDelimited(BodyRead& body) {
    auto& buffer = body.got.buffer;
    auto& window = body.window;
    std::optional<uint64_t> remaining;
    // Stays empty when the body runs until the server closes the connection; an end of stream is
    // then the normal finish and not an error.
    if (auto length = body.got.parser->content_length_remaining()) remaining = *length;
    bool ended = false;
    while (!ended && (!remaining || *remaining > 0)) {
        // Never asks for bytes beyond the body. With 100000 remaining the first round wants 65536
        // and the second 34464.
        const size_t want = remaining && *remaining < window.size() ? static_cast<size_t>(*remaining) : window.size();
        size_t got = 0;
        // Bytes that came in together with the head are the start of the body and must be
        // delivered before anything newly read.
        if (buffer.size() > 0) {
            got = std::min(buffer.size(), want);
            std::memcpy(window.data(), buffer.data().data(), got);
            buffer.consume(got);
        }
        error_code rec;
        while (got < want) {
            const asio::mutable_buffer room(window.data() + got, want - got);
            const size_t n = body.x.stream.read_now(std::span(&room, 1), rec);
            if (rec) break;
            got += n;
        }
        // Would-block only says that nothing more has arrived yet. What was gathered goes to the
        // handler now, and a wait follows only if there was nothing.
        if (rec == asio::error::would_block) rec = {};
        if (!rec && got == 0) {
            if (body.idle.watch) body.idle.watch->renew();
            auto [waited, n] = co_await body.x.stream.async_read_some(asio::buffer(window.data(), want), tuple);
            rec = waited;
            got = n;
        }
        if (rec == asio::error::eof && !remaining) {
            // Bytes gathered before the end was seen are still delivered below; the loop stops
            // after that.
            ended = true;
        } else if (rec == asio::error::eof) {
            // An end here always means a truncated body, because reading stops before the end can
            // be seen once all the declared bytes are in.
            body.out.error = codeError(body.x.what + ": reading the response body", http::error::partial_message);
            co_return;
        } else if (rec) {
            body.out.error = body.failure(rec);
            co_return;
        }
        if (got == 0) continue;
        if (remaining) *remaining -= got;
        // The view points into the window, which the next round overwrites, so it holds only until
        // onBody has finished. Awaiting it here also keeps further reads back while the handler is
        // busy.
        Status taken = co_await body.handler.onBody(std::string_view(window.data(), got));
        if (!taken) {
            body.out.error = std::move(taken.error());
            co_return;
        }
    }
    // Only a length-delimited body leaves the connection usable.
    body.out.bodyComplete = remaining.has_value();
}

asio::awaitable<void> HttpClient::Impl::streamChunked(BodyRead& body) {
    auto& parser = *body.got.parser;
    auto& window = body.window;
    while (!parser.is_done()) {
        // Chunk framing is removed by the parser, so the window receives only body bytes.
        parser.data = window.data();
        parser.size = window.size();
        error_code failure;
        // Fill the window, one read at a time so that every read renews
        // the silence limit.
        while (parser.size > 0 && !parser.is_done()) {
            if (body.idle.watch) body.idle.watch->renew();
            auto [rec, read] = co_await http::async_read_some(body.x.stream, body.got.buffer, parser, tuple);
            if (rec == http::error::need_buffer) rec = {};
            if (rec) {
                failure = rec;
                break;
            }
        }
        if (failure) {
            // A partly filled window is dropped with the failure; the handler gets no call for it.
            body.out.error = body.failure(failure);
            co_return;
        }
        const size_t got = window.size() - parser.size;
        // The closing chunk and its trailers can finish the message without adding a byte, and the
        // handler is not called with an empty piece.
        if (got == 0) continue;
        Status taken = co_await body.handler.onBody(std::string_view(window.data(), got));
        if (!taken) {
            body.out.error = std::move(taken.error());
            co_return;
        }
    }
    body.out.bodyComplete = true;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() {
    // Closes only connections waiting in the pool. An exchange still running holds its own
    // reference to Impl and can finish after the client is gone.
    if (impl_) impl_->closeIdle();
}

asio::awaitable<Result<HttpResponse>> HttpClient::exchange(Context ctx, HttpRequest request, size_t bodyLimit) {
    // The exchange runs on a strand of its own: cancellation arrives from
    // any thread and closes the connection through that strand, never
    // concurrently with the exchange's own use of it.
    auto impl = impl_;
    // The caller's executor is passed on beside the strand made from it, as the dial takes it
    // separately from the strand that the exchange runs on.
    auto executor = co_await asio::this_coro::executor;
    try {
        co_return co_await asio::co_spawn(asio::make_strand(executor),
                                          impl->run(std::move(ctx), std::move(request), bodyLimit, std::nullopt,
                                                    executor),
                                          asio::use_awaitable);
    } catch (const std::exception& e) {
        // Exceptions become an ordinary error result, so callers have a single way to handle
        // failures.
        co_return fail(Error(std::string("HTTP exchange failed: ") + e.what()));
    } catch (...) {
        co_return fail(Error("HTTP exchange failed"));
    }
}

asio::awaitable<Result<HttpResponse>> HttpClient::stream(Context ctx, HttpRequest request,
                                                         HttpStreamHandler handler) {
    auto impl = impl_;
    auto executor = co_await asio::this_coro::executor;
    // With a handler set, roundTrip takes its streaming branch, which does not look at the body
    // limit; the 0 passed below has no effect.
    std::optional<HttpStreamHandler> streaming(std::move(handler));
    try {
        co_return co_await asio::co_spawn(
            asio::make_strand(executor),
            impl->run(std::move(ctx), std::move(request), 0, std::move(streaming), executor), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(std::string("HTTP exchange failed: ") + e.what()));
    } catch (...) {
        co_return fail(Error("HTTP exchange failed"));
    }
}

void HttpClient::closeIdle() { impl_->closeIdle(); }

uint64_t HttpClient::connectionsOpened() const { return impl_->opened.load(); }

}  // namespace fenn::net
