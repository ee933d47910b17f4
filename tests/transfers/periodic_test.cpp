// The loop shape of the worker and its services, on a clock the test moves:
// a report is seen exactly once whatever instant it arrives in, extra
// passes never move the schedule, and an overrun skips to the next point.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "transfers/periodic.hpp"

namespace asio = boost::asio;

namespace fenn::transfers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time moves only when the test says so; a sleep looks at it (and at the
// bell) every 100 µs of real time.
class ManualClock final : public PassClock {
public:
    Clock::time_point now() const override { return Clock::time_point(std::chrono::nanoseconds(nanos_.load())); }
    asio::awaitable<void> sleepUntil(Clock::time_point when, PassReports& reports) override {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (now() < when && !reports.takeRing()) {
            poll.expires_after(100us);
            (void)co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    void set(Clock::duration sinceZero) { nanos_.store(std::chrono::nanoseconds(sinceZero).count()); }

private:
    std::atomic<int64_t> nanos_{0};
};

struct Pass {
    Clock::duration at;
    std::vector<std::string> ended;
};

class Recorder final : public PassRunner {
public:
    explicit Recorder(ManualClock& clock) : clock_(clock) {}

    asio::awaitable<bool> pass(std::vector<std::string> ended) override {
        std::lock_guard lock(mutex_);
        passes_.push_back({clock_.now().time_since_epoch(), std::move(ended)});
        if (overrun_.count() > 0) clock_.set(passes_.back().at + std::exchange(overrun_, {}));
        changed_.notify_all();
        co_return true;
    }

    // Waits (in real time) until `ready` holds for the passes so far.
    template <class F>
    bool waitFor(F ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ready(passes_); });
    }
    std::vector<Pass> passes() {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    // The next pass moves the clock on by `d`, as a slow pass would.
    void overrunNext(Clock::duration d) {
        std::lock_guard lock(mutex_);
        overrun_ = d;
    }

private:
    ManualClock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pass> passes_;
    Clock::duration overrun_{};
};

class PeriodicTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        ctx_.cancel();
        if (done_.valid()) {
            EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
        }
        work_.reset();
        io_.stop();
        thread_.join();
    }
    void start(PassSchedule schedule) {
        done_ = asio::co_spawn(io_, runPasses(ctx_, schedule, reports_, recorder_, clock_), asio::use_future);
        // Queued behind the loop's start: once it has run, the loop has
        // read the clock and reached its first wait or pass.
        asio::post(io_, asio::use_future).get();
    }
    bool passAt(Clock::duration at) {
        return recorder_.waitFor([&](const std::vector<Pass>& p) {
            return std::any_of(p.begin(), p.end(), [&](const Pass& x) { return x.at == at; });
        });
    }
    bool seen(const std::string& id) {
        return recorder_.waitFor([&](const std::vector<Pass>& p) {
            return std::any_of(p.begin(), p.end(), [&](const Pass& x) {
                return std::find(x.ended.begin(), x.ended.end(), id) != x.ended.end();
            });
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    Context ctx_;
    ManualClock clock_;
    PassReports reports_{io_.get_executor()};
    Recorder recorder_{clock_};
    std::future<void> done_;
};

TEST_F(PeriodicTest, AReportInTheInstantOfATickIsSeenExactlyOnce) {
    start({1s, true});
    ASSERT_TRUE(passAt(0s));
    constexpr int kRounds = 200;
    for (int k = 1; k <= kRounds; ++k) {
        // The tick and the report in one instant, from another thread than
        // the loop's, in both orders.
        const std::string id = "job-" + std::to_string(k);
        if (k % 2) {
            clock_.set(std::chrono::seconds(k));
            reports_.post(id);
        } else {
            reports_.post(id);
            clock_.set(std::chrono::seconds(k));
        }
        ASSERT_TRUE(seen(id)) << id;
        ASSERT_TRUE(passAt(std::chrono::seconds(k))) << k;
    }
    std::map<std::string, int> counts;
    for (const Pass& p : recorder_.passes())
        for (const std::string& id : p.ended) ++counts[id];
    EXPECT_EQ(counts.size(), size_t(kRounds));
    for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
}

TEST_F(PeriodicTest, ExtraPassesLeaveTheScheduleOnTimeAndAnOverrunSkipsAhead) {
    start({1s, true});
    ASSERT_TRUE(passAt(0s));
    // Ten attempts end within one second: ten extra passes, no tick moved.
    for (int k = 0; k < 10; ++k) {
        clock_.set(500ms + std::chrono::milliseconds(k));
        const std::string id = "ended-" + std::to_string(k);
        reports_.post(id);
        ASSERT_TRUE(seen(id));
    }
    clock_.set(1s);
    ASSERT_TRUE(passAt(1s));
    clock_.set(2s);
    ASSERT_TRUE(passAt(2s));

    // A pass at 3 s that takes 2.5 s: the next regular pass is at 6 s, the
    // first point still ahead; nothing bunches at 5.5 s or 6.5 s.
    recorder_.overrunNext(2500ms);
    clock_.set(3s);
    ASSERT_TRUE(passAt(3s));
    clock_.set(5999ms);
    clock_.set(6s);
    ASSERT_TRUE(passAt(6s));

    std::vector<Clock::duration> regular;
    for (const Pass& p : recorder_.passes())
        if (p.ended.empty()) regular.push_back(p.at);
    EXPECT_EQ(regular, (std::vector<Clock::duration>{0s, 1s, 2s, 3s, 6s}));
}

TEST_F(PeriodicTest, TheFirstPassCanWaitOneTickAndCancellationEndsAWait) {
    start({1s, false});
    clock_.set(999ms);
    reports_.ring();  // a bare wake-up is no reason for a pass
    clock_.set(1s);
    ASSERT_TRUE(passAt(1s));
    EXPECT_EQ(recorder_.passes().size(), 1u);

    ctx_.cancel();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace fenn::transfers
