// An HTTP/1.1 server on 127.0.0.1 and a free port, plain or TLS, serving
// from its own thread. A handler decides each answer, including answers no
// good server gives (silence, a dropped connection, a short body), so that
// clients can be tested against them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"
#include "support/test_ca.hpp"

namespace fenn::test {

struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URI through a proxy
    net::Headers headers;
    std::string body;

    // The first header of that name (any case); empty when absent.
    std::string header(std::string_view name) const;
};

struct CannedResponse {
    enum class Action {
        Answer,              // send the response below
        NeverAnswer,         // keep the connection open and say nothing
        CloseWithoutAnswer,  // close the connection at once
    };
    Action action = Action::Answer;
    int status = 200;
    // Sent as given. Content-Length or Transfer-Encoding and, with `close`,
    // Connection are written by the server.
    net::Headers headers{};
    std::string body{};
    uint64_t fillBytes = 0;  // when non-zero, the body is this many 'x' bytes, made while sending
    bool chunked = false;    // chunked transfer coding instead of Content-Length
    std::optional<uint64_t> cutAfter{};  // send only this many body bytes, then close
    std::optional<uint64_t> stallAfter{};  // send only this many body bytes, then fall silent
    bool close = false;      // "Connection: close" and close after answering
};

using HttpHandler = std::function<CannedResponse(const ReceivedRequest&)>;

class TestHttpServer {
public:
    // Plain HTTP, or HTTPS with `tls` as the server certificate. The
    // handler runs on the server's thread; an empty one answers 200 "ok".
    static Result<std::unique_ptr<TestHttpServer>> start(HttpHandler handler,
                                                         std::optional<CertFiles> tls = std::nullopt);
    // Closes every connection and stops the thread.
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const;
    // "http://HOST:PORT" + path ("https" for a TLS server).
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

    int connectionsAccepted() const;
    int requestsReceived() const;
    // The most recent requests (up to 64), oldest first.
    std::vector<ReceivedRequest> requests() const;

    // Closes every open connection, idle keep-alive ones included, and
    // returns once they are closed.
    void dropConnections();

    struct State;

private:
    explicit TestHttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace fenn::test
