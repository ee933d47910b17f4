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
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace fenn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;              // "GET", "POST", ...
    std::string url;                 // absolute "http://" or "https://" URL
    Headers headers;                 // sent as given, after Host
    std::optional<std::string> body;  // with Content-Length when present
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;          // at most bodyLimit bytes
    bool bodyTooLarge = false;  // the body had more than bodyLimit bytes
};

// Resolves a host name to IP address texts. Tests inject one so that any
// name reaches a loopback server; production uses the system resolver.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(std::string host)>;

// Checked for every address before it is dialled; an error refuses it.
using AddressFilter = std::function<Status(const std::string& address)>;

// The proxy settings the environment gives (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY and their lower-case forms), read once.
struct ProxyConfig {
    std::string httpsProxy;
    std::string httpProxy;
    std::string noProxy;

    static ProxyConfig fromEnvironment();
    // The proxy URL to use for `scheme://host:port`, or empty for direct.
    std::string proxyFor(const std::string& scheme, const std::string& host, uint16_t port) const;
};

struct HttpClientOptions {
    std::optional<ProxyConfig> proxy = ProxyConfig::fromEnvironment();  // nullopt: never a proxy
    Resolver resolver;                                                   // empty: the system resolver
    AddressFilter addressFilter;                                         // empty: every address
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    std::optional<std::chrono::milliseconds> responseHeaderTimeout;
    size_t maxHeaderBytes = 1024 * 1024;
    size_t maxIdlePerHost = 4;
};

// Thread-safe; the pool of idle keep-alive connections is its only state.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange on the awaiting coroutine's executor. Reads at most
    // `bodyLimit` bytes of the body and marks a longer one `bodyTooLarge`
    // without holding it in memory. Cancelling `ctx` ends the exchange and
    // closes its connection. Transport failures come back as errors.
    boost::asio::awaitable<Result<HttpResponse>> exchange(const Context& ctx, HttpRequest request, size_t bodyLimit);

    // Closes the idle pooled connections; exchanges in flight are unaffected.
    void closeIdle();

    // Connections opened so far (for tests of pooling).
    uint64_t connectionsOpened() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace fenn::net
