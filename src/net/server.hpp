// A small HTTP/1.1 server with WebSocket upgrades, for fenn-service and the
// test servers: it listens on one address, plain or TLS, reads each request
// with bounded headers and body, and hands it to a handler coroutine that
// answers it or accepts it as a WebSocket. Beast stays in server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace fenn::net {

struct ServerRequest {
    std::string method;
    std::string target;  // as sent: path and query
    Headers headers;
    std::string body;
    std::string remoteAddress;
    bool websocketUpgrade = false;  // a WebSocket opening handshake

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    Headers headers;  // Content-Length is the server's
    std::string body;
};

// One request. The handler answers it by returning a response, or, for a
// WebSocket upgrade, by accepting it; the connection is then the socket's
// and the returned response is ignored.
class ServerExchange {
public:
    virtual ~ServerExchange() = default;
    virtual const ServerRequest& request() const = 0;
    // Completes the opening handshake (status 101). At most once.
    virtual boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Context ctx,
                                                                                       size_t readMessageMax) = 0;
};

using ServerHandler = std::function<boost::asio::awaitable<ServerResponse>(std::shared_ptr<ServerExchange>)>;

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    // Both set: HTTPS with this PEM certificate chain and key.
    std::string certFile;
    std::string keyFile;
    size_t maxHeaderBytes = 16 * 1024;
    size_t maxBodyBytes = 65536;  // a longer body is answered 413 unread
    // How long a new or idle keep-alive connection may stay silent before
    // its first byte (of the TLS handshake or of the next request): idle
    // connections are what runs a server out of descriptors.
    std::chrono::milliseconds firstByteTimeout{10000};
    // For a TLS handshake, and for each request to arrive whole, once the
    // first byte came.
    std::chrono::milliseconds requestTimeout{30000};
    // Connections open at once, in all and from one address (a reverse
    // proxy is one address for everyone behind it). A new connection past
    // a cap takes the place of the oldest one that has not completed a
    // request yet, else of the one idle longest between keep-alive
    // requests; one whose request is being handled, or that became a
    // WebSocket, is never closed for it. With none of those to close, the
    // new one is closed as soon as it is accepted. The total is also kept
    // below the process's descriptor limit.
    size_t maxConnections = 4096;
    size_t maxConnectionsPerAddress = 1024;
};

// Raises the process's soft limit on open descriptors to its hard limit
// (at most 65,536), so a server's connection cap, not the default 1,024,
// is what bounds it. Returns the soft limit in force afterwards.
size_t raiseDescriptorLimit();

class HttpServer {
public:
    // Binds and starts accepting on `executor` (each connection gets a
    // strand of its own). Returns once the port is bound.
    static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor, ServerOptions options,
                                                     ServerHandler handler);
    // Stops accepting and closes every connection that is not a WebSocket.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    bool tls() const;
    // Stops accepting and closes idle and reading connections; handlers
    // running go on to their end.
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace fenn::net
