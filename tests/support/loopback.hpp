// The common frame of the loopback test servers: a listener on 127.0.0.1
// and a free port, one io_context on a thread of its own, and the close
// actions of open connections, so that stopping ends every connection at
// once. Used by the fixtures' .cpp files only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace fenn::test::detail {

namespace asio = boost::asio;

class LoopbackService {
public:
    using ConnectionFn = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

    LoopbackService() = default;
    ~LoopbackService() { stop(); }
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    // Binds 127.0.0.1:0 and starts serving: each accepted connection runs
    // `onConnection` on the service's thread.
    Status start(ConnectionFn onConnection);
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    asio::io_context& io() { return io_; }

    // Registers a close action for a live connection, run by `closeAll`
    // and `stop`; the guard withdraws it. Service thread only.
    class CloseGuard {
    public:
        CloseGuard(LoopbackService& service, std::function<void()> close);
        ~CloseGuard();
        CloseGuard(const CloseGuard&) = delete;
        CloseGuard& operator=(const CloseGuard&) = delete;

    private:
        LoopbackService& service_;
        uint64_t id_;
    };

    // Runs every close action on the service thread; returns when done.
    void closeAll();
    // Closes the listener and every connection, then ends the thread.
    void stop();

private:
    asio::awaitable<void> acceptLoop(ConnectionFn onConnection);

    // Declared before the io_context: coroutine frames destroyed with it
    // still withdraw their guards from here.
    std::map<uint64_t, std::function<void()>> closers_;
    uint64_t nextCloser_ = 0;
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
};

}  // namespace fenn::test::detail
