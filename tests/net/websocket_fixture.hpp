// What the WebSocket tests share: options for a direct loopback dial, and
// an io_context run by threads of its own with a bounded wait for a task.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/websocket.hpp"

namespace fenn::test {

inline net::WebSocketOptions directOptions() {
    net::WebSocketOptions options;
    options.proxy = std::nullopt;
    options.handshakeTimeout = std::chrono::seconds(5);
    return options;
}

class LoopTest : public ::testing::Test {
protected:
    explicit LoopTest(int threads = 1) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~LoopTest() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the operation did not end";
            std::abort();
        }
        return future.get();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

}  // namespace fenn::test
