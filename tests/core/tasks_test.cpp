#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/tasks.hpp"

namespace fenn {
namespace {

namespace asio = boost::asio;

// A task that throws is a fault: the group says so and keeps the first,
// the other tasks run to their end, and waiting still ends.
TEST(TaskGroupTest, ATaskThatThrowsIsReportedAndTheOthersFinish) {
    asio::io_context io;
    TaskGroup group(io.get_executor(), "jobs");
    bool otherFinished = false, waited = false;
    group.spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    group.spawn([&]() -> asio::awaitable<void> {
        otherFinished = true;
        co_return;
    }());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await group.wait();
        waited = true;
    }, asio::detached);
    testing::internal::CaptureStderr();
    io.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(otherFinished);
    EXPECT_TRUE(waited);
    EXPECT_NE(err.find("jobs: a task failed: boom"), std::string::npos) << err;
    ASSERT_TRUE(group.failure());
    EXPECT_THROW(std::rethrow_exception(group.failure()), std::runtime_error);

    TaskGroup quiet(io.get_executor());
    EXPECT_FALSE(quiet.failure());
}

}  // namespace
}  // namespace fenn
