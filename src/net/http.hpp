// One HTTP/1.1 exchange at a time over pooled connections: name resolution,
// TCP, the environment's proxy (HTTP CONNECT for https targets), TLS with
// certificate and host-name verification against the system's roots, and
// bounded reads. Redirects are never followed. Heavy Boost and OpenSSL
// headers stay in this library's .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/dial.hpp"

namespace fenn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;              // "GET", "POST", ...
    std::string url;                 // absolute "http://" or "https://" URL, no user info
    Headers headers;                 // sent as given, after Host; not Host,
                                     // Content-Length or Transfer-Encoding
    std::optional<std::string> body;  // with Content-Length when present
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    // The body, or its first bodyLimit bytes when bodyTooLarge is set.
    std::string body;
    bool bodyTooLarge = false;  // the body had more than bodyLimit bytes

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// The way out (DialOptions), then the exchange's own limits. A target
// address filter's error is what the exchange reports when no address is
// left to try.
struct HttpClientOptions : DialOptions {
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    // From the request fully written to the response headers read.
    std::optional<std::chrono::milliseconds> responseHeaderTimeout;
    // The status line and header fields together. Trailers are read
    // within a small bound of their own and dropped.
    size_t maxHeaderBytes = 16 * 1024;
    size_t maxIdlePerHost = 4;  // 0: no connection is kept
    // Streamed bodies: a read that receives nothing for this long fails.
    std::optional<std::chrono::milliseconds> bodyReadTimeout;
};

// A name lookup that holds the thread it runs on until it has the answer,
// as getaddrinfo does: the IP address texts of `host`.
using BlockingLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// `lookup` as a Resolver. Every lookup gets a thread of its own, so that a
// name whose name server never answers holds up no other lookup. A caller
// that stops waiting (cancelled, or out of time) goes on at once; the
// thread finishes in the background, keeping what it uses alive itself,
// and then ends. At most kMaxLookupThreads lookups run at once, abandoned
// ones included: beyond that a lookup fails at once.
inline constexpr size_t kMaxLookupThreads = 32;
Resolver threadedResolver(BlockingLookup lookup);
// Lookup threads that have not ended yet.
size_t lookupThreadsRunning();

// The system's resolver as a Resolver, threaded as above: addresses of
// both families, in the order the system gives them.
Resolver systemResolver();

// A host name that did not resolve: the resolver failed or found no
// address, or gave no answer in time. Recognised with `is` through any
// wrapping; the error's words are the resolver's.
extern const ErrorIdentity errNameNotResolved;

// What happens to a streamed answer once its status and headers are in.
enum class BodyAction {
    Read,  // hand the body to onBody piece by piece
    Skip,  // leave it unread; the connection is closed, not pooled
};

struct HttpStreamHandler {
    // The final answer's status and headers (its body empty) and the length
    // it declares, if any. An error ends the exchange with that very error.
    std::function<Result<BodyAction>(const HttpResponse& head, std::optional<uint64_t> declaredLength)> onHead;
    // Each piece of the body as it arrives, at most 64 KiB, on the
    // exchange's strand. An error ends the exchange with that very error.
    std::function<boost::asio::awaitable<Status>(std::string_view piece)> onBody;
};

// Thread-safe; the pool of idle keep-alive connections is its only state.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange, run on a strand of the awaiting coroutine's executor.
    // Reads at most `bodyLimit` bytes of the body and marks a longer one
    // `bodyTooLarge` without holding it in memory. Cancelling `ctx` ends
    // the exchange and closes its connection; the error then carries
    // errCancelled or errDeadlineExceeded. Transport failures, and
    // requests this client cannot send as given, come back as errors.
    // `ctx` is taken by value: the coroutine starts after its caller's
    // temporaries may be gone.
    boost::asio::awaitable<Result<HttpResponse>> exchange(Context ctx, HttpRequest request, size_t bodyLimit);

    // The same, with the body streamed to `handler` rather than kept. The
    // response returned has an empty body. A body that ends before its
    // declared length, or whose framing breaks, is an error.
    boost::asio::awaitable<Result<HttpResponse>> stream(Context ctx, HttpRequest request, HttpStreamHandler handler);

    // Closes the idle pooled connections; exchanges in flight are unaffected.
    void closeIdle();

    // Connections opened so far (for tests of pooling).
    uint64_t connectionsOpened() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace fenn::net
