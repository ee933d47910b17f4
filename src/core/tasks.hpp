// Small pieces for long-running coroutines: a task group whose owner waits
// for every task it started, and a sleep that ends early on cancellation.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/context.hpp"

namespace fenn {

class TaskGroup {
public:
    // `who` names the group in the report of a task that threw.
    explicit TaskGroup(boost::asio::any_io_executor executor, const char* who = "fenn");
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on the group's executor. Tasks report through their
    // own results; an exception escaping one is a fault, so it is written
    // to standard error as "<who>: a task failed: <what>" and the first is
    // kept for `failure()`. The other tasks go on.
    void spawn(boost::asio::awaitable<void> task);
    // The same on another executor (a strand of the task's own, say).
    void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
    // Completes once every task started so far has finished.
    boost::asio::awaitable<void> wait();
    int running() const;
    // The first exception a task of this group let escape, if any.
    std::exception_ptr failure() const;

    struct State;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

// Runs `io` on the calling thread until it is stopped. A library exception
// thrown from inside a completion handler (where no coroutine can catch it)
// is written to standard error as "<who>: <what>" and running goes on: one
// hostile connection must not end the process. The handler that threw is
// gone, and with it what it owned.
void runCatching(boost::asio::io_context& io, const char* who);

// Blocking work handed over without allocating or owning anything: what
// it points to outlives the await.
struct BlockingWork {
    void (*run)(void*);
    void* object;
};

// Runs `work` on the process's pool for blocking work (fsync, hashing a
// whole file, directory scans) and resumes the caller on its own executor
// once it is done. The network threads never block on the disk.
boost::asio::awaitable<void> onBlockingPool(BlockingWork work);

// The same for a callable, typically a lambda that captures by reference
// (so that nothing non-trivial is made inside the co_await expression).
// `work` must not throw.
template <class F>
boost::asio::awaitable<void> onBlockingPool(F&& work) {
    using Fn = std::remove_reference_t<F>;
    return onBlockingPool(BlockingWork{[](void* p) { (*static_cast<Fn*>(p))(); }, static_cast<void*>(&work)});
}

// Blocking work that runs on the same pool while its owner goes on with
// something else, then waits for it: one piece at a time. The owner must
// wait before what the work points to goes, on every way out.
class BackgroundWork {
public:
    explicit BackgroundWork(boost::asio::any_io_executor executor);
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Starts `work`; the previous piece must have been waited for.
    void start(BlockingWork work);
    template <class F>
    void start(F& work) {
        start(BlockingWork{[](void* p) { (*static_cast<F*>(p))(); }, static_cast<void*>(&work)});
    }
    // Completes once the started piece is done (at once if none runs).
    boost::asio::awaitable<void> wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Sleeps for `duration`; false if `ctx` was cancelled first.
boost::asio::awaitable<bool> sleepFor(Context ctx, std::chrono::steady_clock::duration duration);
// Sleeps until `when`; false if `ctx` was cancelled first.
boost::asio::awaitable<bool> sleepUntil(Context ctx, std::chrono::steady_clock::time_point when);

}  // namespace fenn
