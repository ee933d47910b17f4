// The loop shape that the worker and its services share: a pass on every
// tick of a fixed schedule, and an extra pass at once whenever a task it
// started reports its end, or something asks for one. Extra passes never
// move the schedule, and a report is never lost, whatever instant it
// arrives in: reports go into a queue of our own, and the wake-up beside it
// only says "look".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"

namespace fenn::transfers {

// Ends reported by the tasks a loop started. Safe to post from any thread;
// posting never blocks and never fails.
class PassReports {
public:
    explicit PassReports(boost::asio::any_io_executor executor);
    ~PassReports();
    PassReports(const PassReports&) = delete;
    PassReports& operator=(const PassReports&) = delete;

    void post(std::string id);
    // Everything posted since the last call, in posting order.
    std::vector<std::string> take();
    // Asks for a pass at once, without a report (something worth a look
    // has appeared); any number of asks before the pass make one pass.
    void askForPass();
    // True, once, when a pass was asked for since the last call.
    bool takeAsk();

    // Wakes a waiting loop without a report (cancellation uses it).
    void ring();
    // True, once, after a ring or a post since the last time it said so.
    bool takeRing();
    // Completes after a ring or a post; cancellable, and a cancelled wait
    // loses nothing, since the reports stay queued.
    boost::asio::awaitable<void> rung();

    struct Bell;

private:
    std::mutex mutex_;
    std::vector<std::string> queue_;
    bool asked_ = false;
    std::unique_ptr<Bell> bell_;
};

// What a loop reads the time from and sleeps on: the steady clock in the
// program, a clock the test moves in the tests.
class PassClock {
public:
    virtual ~PassClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Returns at `when`, or earlier once `reports` rings.
    virtual boost::asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point when,
                                                    PassReports& reports) = 0;
};
PassClock& steadyPassClock();

class PassRunner {
public:
    virtual ~PassRunner() = default;
    // One pass, told which tasks ended since the previous one. False ends
    // the loop.
    virtual boost::asio::awaitable<bool> pass(std::vector<std::string> ended) = 0;
};

struct PassSchedule {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    bool firstAtOnce = true;  // else the first pass waits one tick
};

// Runs passes until `runner` says stop or `ctx` is cancelled. A regular
// pass runs at every point of the schedule (start + k * tick); when a pass
// overruns a point, the next one is the first point still ahead, so late
// passes never bunch and early ones never push the schedule away.
boost::asio::awaitable<void> runPasses(Context ctx, PassSchedule schedule, PassReports& reports,
                                       PassRunner& runner, PassClock& clock = steadyPassClock());

}  // namespace fenn::transfers
