/*
 * Pins down how cancellation travels through a tree of contexts, and how the run loop treats a
 * handler that throws. Contexts are cancelled by hand, by a timeout on an io_context or through
 * their parent, and the outcome is read from cancelled(), err() and the actions given to
 * onCancel(). Tests that wait use run_for(), so a wake-up that never comes ends in a failed check
 * instead of a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context.hpp"
#include "core/context_async.hpp"
#include "core/tasks.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn {
namespace {

// A throw out of a completion handler (as Beast's field store once did on a
// hostile header) ends that handler only; the loop serves on.
TEST(RunCatching, AThrowingHandlerDoesNotEndTheLoop) {
    boost::asio::io_context io;
    int after = 0;
    boost::asio::post(io, [] { throw std::length_error("field value too large"); });
    boost::asio::post(io, [&] { ++after; });
    // Handlers run in the order posted, so a count of 2 shows that both handlers behind the
    // throwing one were still served. This one stops the loop so that runCatching() can return.
    boost::asio::post(io, [&] {
        ++after;
        io.stop();
    });
    ::testing::internal::CaptureStderr();
    runCatching(io, "test");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "test: field value too large\n");
    EXPECT_EQ(after, 2);
}

TEST(Context, CancellingAParentCancelsEveryDescendantOnly) {
    // The tree is root with the children a and sibling, and b below a. Cancelling a must reach b
    // but neither root nor sibling.
    Context root;
    Context a = root.child();
    Context b = a.child();
    Context sibling = root.child();
    a.cancel();
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(b.cancelled());
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(sibling.cancelled());
    ASSERT_TRUE(b.err());
    EXPECT_TRUE(is(*b.err(), errCancelled));
    EXPECT_FALSE(root.err());
    root.cancel();
    EXPECT_TRUE(sibling.cancelled());
    // A child of a cancelled context starts cancelled.
    EXPECT_TRUE(root.child().cancelled());
}

TEST(Context, OnCancelRunsOnceAndCanBeWithdrawn) {
    Context ctx;
    int ran = 0, withdrawn = 0;
    // The returned registration has to be held in a variable, since its destructor withdraws the
    // action.
    auto keep = ctx.onCancel([&] { ++ran; });
    auto drop = ctx.onCancel([&] { ++withdrawn; });
    EXPECT_TRUE(drop.withdraw());
    EXPECT_FALSE(drop.withdraw());
    {
        auto scoped = ctx.onCancel([&] { ++withdrawn; });
    }  // withdrawn by its destructor
    ctx.cancel();
    ctx.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(withdrawn, 0);
    EXPECT_FALSE(keep.withdraw());  // it already ran
    // Registering on a cancelled context runs the action at once.
    int late = 0;
    auto r = ctx.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(Context, DeadChildrenDoNotAccumulateOnTheParent) {
    Context root;
    int ran = 0;
    for (int i = 0; i < 1000; ++i) {
        // Both locals die at the end of each round, the registration before its context, so none
        // of the thousand actions is left when root is cancelled.
        Context c = root.child();
        auto reg = c.onCancel([&] { ++ran; });
    }
    root.cancel();
    EXPECT_EQ(ran, 0);
}

TEST(Context, DeadlineCancelsWithItsOwnCause) {
    asio::io_context io;
    Context root;
    Context ctx = withTimeout(root, io.get_executor(), 20ms);
    Context grandchild = ctx.child();
    EXPECT_FALSE(ctx.cancelled());
    // The timer can fire only while the loop runs. Its cause passes down to the grandchild but not
    // up to root.
    io.run_for(2s);
    ASSERT_TRUE(ctx.err());
    EXPECT_TRUE(is(*ctx.err(), errDeadlineExceeded));
    EXPECT_TRUE(is(*grandchild.err(), errDeadlineExceeded));
    EXPECT_FALSE(root.cancelled());
}

TEST(Context, CancelledDeadlineStopsItsTimer) {
    asio::io_context io;
    Context root;
    Context ctx = withTimeout(root, io.get_executor(), 1h);
    // The parent is cancelled long before the hour is over, so the cause is errCancelled and not
    // the deadline.
    root.cancel();
    EXPECT_TRUE(is(*ctx.err(), errCancelled));
    // The io_context has nothing left to do once the timer is stopped.
    const auto start = std::chrono::steady_clock::now();
    io.run_for(5s);
    // With a timer still pending, run_for() would use up its full 5 s. Returning in under 4 s
    // shows that the loop ran out of work.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Context, CancelledWaitCompletesOnCancellationFromAnotherThread) {
    asio::io_context io;
    Context ctx;
    std::atomic<bool> done{false};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await cancelledWait(ctx);
        done = true;
    }, asio::detached);
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    io.run_for(5s);
    // The thread uses `ctx` by reference, and destroying a joinable std::thread ends the program,
    // so it is joined before the locals go.
    canceller.join();
    EXPECT_TRUE(done);
}

TEST(Context, CancelledWaitLosesARaceCleanly) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Context ctx;
    int timerWon = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
            // The index is 0 when the cancelled wait ends first and 1 for the timer. The context
            // is not cancelled during the loop, so the timer, due at once, has to win each of the
            // 100 rounds; `||` then cancels the losing wait.
            auto r = co_await (cancelledWait(ctx) || t.async_wait(asio::use_awaitable));
            if (r.index() == 1) ++timerWon;
        }
    }, asio::detached);
    io.run_for(5s);
    EXPECT_EQ(timerWon, 100);
    // None of the hundred lost waits still hangs on the context.
    int ran = 0;
    auto reg = ctx.onCancel([&] { ++ran; });
    ctx.cancel();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace fenn
