/*
 * Runs passes on a fixed schedule and lets other threads bring one forward. Reports and asks are
 * kept under a mutex, while a one-slot channel serves only to wake the loop. On each turn
 * runPasses empties both, then either runs a pass or sleeps until the next tick or ring.
 */
#include "transfers/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenn::transfers {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// One buffered slot: a ring while one is pending is already heard. A ring
// can still vanish when it meets a wait that is being cancelled; that wait
// has woken anyway, and the loop looks at the queue on every wake-up.
struct PassReports::Bell {
    explicit Bell(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

PassReports::PassReports(asio::any_io_executor executor) : bell_(std::make_unique<Bell>(std::move(executor))) {}

// Defined here because destroying the unique_ptr needs the complete Bell type.
PassReports::~PassReports() = default;

// Queues before ringing, so a loop woken by the ring finds the report.
void PassReports::post(std::string id) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(id));
    }
    ring();
}

std::vector<std::string> PassReports::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

void PassReports::askForPass() {
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    ring();
}

bool PassReports::takeAsk() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, false);
}

void PassReports::ring() { (void)bell_->channel.try_send(boost::system::error_code()); }

bool PassReports::takeRing() {
    return bell_->channel.try_receive([](boost::system::error_code) {});
}

// A cancelled wait yields an error code instead of an exception, which lets the sleep drop this
// wait when its timer wins.
asio::awaitable<void> PassReports::rung() {
    (void)co_await bell_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

namespace {

class SteadyPassClock final : public PassClock {
public:
    steady_clock::time_point now() const override { return steady_clock::now(); }
    // Races the timer against the bell; whichever finishes first cancels the other.
    asio::awaitable<void> sleepUntil(steady_clock::time_point when, PassReports& reports) override {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, when);
        (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || reports.rung());
    }
};

}  // namespace

PassClock& steadyPassClock() {
    static SteadyPassClock clock;
    return clock;
}

asio::awaitable<void> runPasses(Context ctx, PassSchedule schedule, PassReports& reports, PassRunner& runner,
                                PassClock& clock) {
    // Cancellation rings the bell, so a sleeping loop wakes and sees it at the top of the next
    // turn.
    const auto registration = ctx.onCancel([&reports] { reports.ring(); });
    auto nextTick = clock.now() + (schedule.firstAtOnce ? steady_clock::duration::zero() : schedule.tick);
    for (;;) {
        if (ctx.cancelled()) co_return;
        std::vector<std::string> ended = reports.take();
        const bool asked = reports.takeAsk();
        // Sampled before the pass. If an extra pass runs from 4.8 s to 5.3 s across a tick at 5 s,
        // the tick stays due and gets its regular pass next.
        const bool due = clock.now() >= nextTick;
        if (!due && ended.empty() && !asked) {
            // May return early on a ring whose report was already taken; the loop then just looks
            // again.
            co_await clock.sleepUntil(nextTick, reports);
            continue;
        }
        if (!co_await runner.pass(std::move(ended))) co_return;
        if (due) {
            // Read again after the pass: with a 1 s tick, a pass due at 5 s that ends at 7.3 s
            // moves the next tick to 8 s. The tick must be positive for this to end.
            const auto now = clock.now();
            while (nextTick <= now) nextTick += schedule.tick;
        }
    }
}

}  // namespace fenn::transfers
