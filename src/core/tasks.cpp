#include "core/tasks.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "core/context_async.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace fenn {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TaskGroup::State {
    std::atomic<int> running{0};
    std::unique_ptr<Signal> finished;
    const char* who = "fenn";
    std::mutex mutex;
    std::exception_ptr failure;
};

namespace {

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, const char* who)
    : executor_(executor), state_(std::make_shared<State>()) {
    state_->who = who;
    // Room for a signal from every task, so finishing never blocks.
    state_->finished = std::make_unique<Signal>(executor, 1024);
}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(asio::awaitable<void> task) { spawn(executor_, std::move(task)); }

void TaskGroup::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    state_->running.fetch_add(1);
    asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr e) {
        if (e) {
            std::fprintf(stderr, "%s: a task failed: %s\n", state->who, describe(e).c_str());
            std::lock_guard lock(state->mutex);
            if (!state->failure) state->failure = e;
        }
        state->running.fetch_sub(1);
        state->finished->try_send(boost::system::error_code());
    });
}

asio::awaitable<void> TaskGroup::wait() {
    auto state = state_;
    // The count decides, not the signals: one left over from a task that ended earlier only costs
    // another turn.
    while (state->running.load() > 0) {
        // Not cancellable on purpose: an owner must not leave before its
        // tasks have ended.
        auto [ec] = co_await state->finished->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
}

int TaskGroup::running() const { return state_->running.load(); }

std::exception_ptr TaskGroup::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

asio::awaitable<bool> sleepUntil(Context ctx, std::chrono::steady_clock::time_point when) {
    using namespace asio::experimental::awaitable_operators;
    if (ctx.cancelled()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    // The cancellation side is a thread-safe channel; whichever completes
    // first ends the other.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || cancelledWait(ctx));
    // Asks the context rather than which side finished first, so a cancellation that arrives
    // together with the deadline still gives false.
    co_return !ctx.cancelled();
}

asio::awaitable<bool> sleepFor(Context ctx, std::chrono::steady_clock::duration duration) {
    // The deadline is computed when the coroutine is first awaited, not when it is called.
    co_return co_await sleepUntil(std::move(ctx), std::chrono::steady_clock::now() + duration);
}

namespace {

asio::awaitable<void> runWork(BlockingWork work) {
    work.run(work.object);
    co_return;
}

}  // namespace

namespace {

asio::thread_pool& blockingPool() {
    // Never destroyed: a job may still hand work to it while the process
    // exits.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace

asio::awaitable<void> onBlockingPool(BlockingWork work) {
    co_await asio::co_spawn(blockingPool(), runWork(work), asio::use_awaitable);
}

struct BackgroundWork::State {
    explicit State(asio::any_io_executor executor) : done(executor, 1) {}
    // One slot is enough to keep the signal of a piece that ends before its owner waits.
    Signal done;
    bool running = false;
};

BackgroundWork::BackgroundWork(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

BackgroundWork::~BackgroundWork() = default;

void BackgroundWork::start(BlockingWork work) {
    state_->running = true;
    asio::post(blockingPool(), [state = state_, work] {
        work.run(work.object);
        state->done.try_send(boost::system::error_code());
    });
}

asio::awaitable<void> BackgroundWork::wait() {
    if (!state_->running) co_return;
    // Not cancellable: what the work points to must outlive it.
    auto [ec] = co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // Cleared so that a second wait returns at once instead of expecting a signal already taken.
    state_->running = false;
}

void runCatching(boost::asio::io_context& io, const char* who) {
    for (;;) {
        try {
            // Asio allows run to be called again after a handler has thrown, without a restart.
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", who, e.what());
        } catch (...) {
            std::fprintf(stderr, "%s: unknown exception\n", who);
        }
    }
}

}  // namespace fenn
