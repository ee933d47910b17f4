// An HTTP CONNECT proxy on 127.0.0.1 and a free port. Whatever host a
// client asks for, the tunnel goes to 127.0.0.1 on the requested port, so a
// test can name "service.test:PORT" and still reach its loopback server.
// Anything but CONNECT is answered 405.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fenn::test {

class TestConnectProxy {
public:
    struct Request {
        std::string target;              // as asked: "service.test:443"
        std::string proxyAuthorization;  // the header's value; empty when absent
    };

    static Result<std::unique_ptr<TestConnectProxy>> start();
    // Closes every tunnel and stops the thread.
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    int connectRequests() const;
    std::vector<Request> requests() const;

    struct State;

private:
    explicit TestConnectProxy(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace fenn::test
