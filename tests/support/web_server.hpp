// A loopback HTTP/WebSocket server for tests: net::HttpServer on
// 127.0.0.1 and a free port, plain or TLS, run by an io_context on a
// thread of its own. The handler is a coroutine that answers each request
// or accepts it as a WebSocket and scripts the far end's behaviour.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/server.hpp"
#include "support/test_ca.hpp"

namespace fenn::test {

class TestWebServer {
public:
    static Result<std::unique_ptr<TestWebServer>> start(net::ServerHandler handler,
                                                        std::optional<CertFiles> tls = std::nullopt);
    // Stops accepting, ends the thread and drops what is still open.
    ~TestWebServer();
    TestWebServer(const TestWebServer&) = delete;
    TestWebServer& operator=(const TestWebServer&) = delete;

    uint16_t port() const;
    // "ws://127.0.0.1:PORT" + path ("wss" for a TLS server); `scheme`
    // overrides ("http", "https").
    std::string url(std::string_view path = "/", std::string_view scheme = "") const;

    struct State;

private:
    explicit TestWebServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace fenn::test
