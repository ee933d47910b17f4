// A loopback service for client tests: routes answer by "METHOD path".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "remote/client.hpp"
#include "support/http_server.hpp"

namespace fenn::remote {

template <class T>
T runSync(boost::asio::awaitable<T> work) {
    // One io_context for the whole process, always running: pooled
    // connections belong to the context they were opened on. Never
    // destroyed, like the relay's: a session's last steps on the relay
    // thread hand back to this context and may still be doing so at exit.
    struct Runner {
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
        Runner() { std::thread([this] { io.run(); }).detach(); }
    };
    static Runner* const runner = new Runner;
    auto result = boost::asio::co_spawn(runner->io, std::move(work), boost::asio::use_future);
    return result.get();
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = test::TestHttpServer::start([this](const test::ReceivedRequest& r) {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(r.method + " " + r.target);
            if (it == routes_.end()) return test::CannedResponse{.status = 404, .body = "{}"};
            return it->second;
        });
        ASSERT_TRUE(s) << s.error().text();
        server_ = std::move(*s);
    }
    void route(const std::string& key, test::CannedResponse response) {
        std::lock_guard lock(mutex_);
        routes_[key] = std::move(response);
    }
    static test::CannedResponse json(std::string body, int status = 200) {
        return test::CannedResponse{.status = status, .headers = {{"Content-Type", "application/json"}},
                                    .body = std::move(body)};
    }
    std::shared_ptr<Client> client(ClientOptions options = {}) {
        auto c = Client::New("http://127.0.0.1:" + std::to_string(server_->port()), std::move(options));
        EXPECT_TRUE(c);
        return *c;
    }

    std::mutex mutex_;
    std::map<std::string, test::CannedResponse> routes_;
    std::unique_ptr<test::TestHttpServer> server_;
};

inline const std::string kKey = std::string(40, 'k') + "_-A";
inline const std::string kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace fenn::remote
