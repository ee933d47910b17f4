// The worker loop on a real home directory. Attempts go to a loopback port
// that either refuses at once or accepts and never answers, so what is
// seen is the loop's own behaviour: slots, spacing, retries, cancels and
// its status file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "transfers/items.hpp"
#include "transfers/store.hpp"
#include "transfers/worker.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace fenn::transfers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "22222222-2222-4222-8222-222222222222";
constexpr const char* kPeer = "33333333-3333-4333-8333-333333333333";

// The number is zero-padded to twelve digits, so each result keeps the 36-character UUID shape and
// fits in the buffer with its terminator: 5 gives "aaaaaaaa-0000-4000-8000-000000000005".
std::string jobID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "aaaaaaaa-0000-4000-8000-%012d", n);
    return buf;
}

// A loopback port whose connections are taken by the kernel and never
// answered (`silent`), or one where nothing listens.
class Port {
public:
    explicit Port(bool silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the port at 0, which makes bind pick a free one, so tests
        // never compete for a fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Reading the address back is the only way to learn which port the kernel chose; it
        // overwrites the 0 in the same struct.
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (silent) {
            ::listen(fd_, 64);
        } else {
            ::close(fd_);
            // Marks the descriptor as gone, so the destructor cannot close a number the process
            // may have handed out again since.
            fd_ = -1;
        }
    }
    ~Port() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/fenn-worker-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        dir_ = home_ / ".fenn-transfers" / "v1";
        fs::create_directories(dir_);
        // create_directories applies the umask; setting the mode explicitly gives both directories
        // owner-only access whatever the umask is.
        fs::permissions(home_ / ".fenn-transfers", fs::perms::owner_all);
        fs::permissions(dir_, fs::perms::owner_all);
        // Two threads run the same io_context, so handlers of different workers can run in
        // parallel. The work guard keeps run() from returning while no worker has been started
        // yet.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The order matters: workers are cancelled and awaited while the threads still run their
    // handlers, then the guard and the context are let go, the threads are joined, and only then
    // is the directory they used removed.
    void TearDown() override {
        stop();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        fs::remove_all(home_);
    }

    Config config(const Port& port) const {
        return Config{port.url(), kDevice, std::string(43, 'T'), home_.string()};
    }

    // A valid job for this device with a single file of 5 bytes. That 5 is what the cancel test
    // later expects as TotalBytes.
    Job job(int n, std::string role = "source") const {
        Job j;
        j.Version = 1;
        j.ID = jobID(n);
        j.DeviceID = kDevice;
        j.PeerID = kPeer;
        j.OtherDeviceID = kOther;
        j.Role = std::move(role);
        j.Ticket = std::string(43, 'k');
        j.Key = base64Encode(std::string(32, 'K'), Base64::UrlRaw);
        j.Items = {Item{"bbbbbbbb-0000-4000-8000-000000000001", "a", "in/a", "file", 5, 0}};
        return j;
    }

    // The stream is a temporary, so the file is flushed and closed by the time this returns. An
    // existing file is replaced.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // A file that is missing gives an empty string, the same as an empty one; receipt() and caps()
    // rely on this to return nullopt.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A job normally goes under its own ID; passing a name makes the file name and the ID inside
    // disagree.
    void writeJob(const Job& j, const std::string& name = "") const {
        write(name.empty() ? j.ID + ".job.json" : name, json::encode(j));
    }
    // Missing, empty and undecodable files all give nullopt, so a polling test simply tries again.
    std::optional<Receipt> receipt(const std::string& id) const {
        Receipt r;
        const std::string text = read(id + ".receipt.json");
        if (text.empty() || !json::decode(text, r)) return std::nullopt;
        return r;
    }
    std::optional<capabilities> caps() const {
        capabilities c;
        const std::string text = read("capabilities.json");
        if (text.empty() || !json::decode(text, c)) return std::nullopt;
        return c;
    }

    // The worker's result; it is kept by the fixture, which waits for every
    // worker to end before the test's io_context goes.
    std::shared_future<Status> start(const Config& cfg, WorkerOptions options = {}) {
        Context ctx;
        contexts_.push_back(ctx);
        // Only the default limit is shortened; a test that sets its own, such as 2s or 30s, keeps
        // it.
        if (options.connect.limit == kConnectTimeout) options.connect.limit = 3s;
        // The future is shared because both the test and stop() wait on it, and a test may still
        // read the result after stop() has dropped the fixture's copy.
        workers_.push_back(asio::co_spawn(io_, transfers::Run(ctx, cfg, options), asio::use_future).share());
        return workers_.back();
    }
    // All workers are cancelled before any is waited for, so they wind down side by side. Clearing
    // both lists makes the call from TearDown harmless after a test has already stopped its
    // workers.
    void stop() {
        for (auto& c : contexts_) c.cancel();
        contexts_.clear();
        for (auto& w : workers_) EXPECT_EQ(w.wait_for(30s), std::future_status::ready);
        workers_.clear();
    }

    static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last check catches a condition that came true during the final sleep.
        return cond();
    }

    fs::path home_, dir_;
    asio::io_context io_;
    // Declared after io_, which it needs at construction; members are destroyed in reverse, so the
    // guard also goes first.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::vector<Context> contexts_;
    std::vector<std::shared_future<Status>> workers_;
};

TEST_F(WorkerTest, ASecondWorkerOnTheSameHomeFailsAndTheFirstRunsOn) {
    Port refused(false);
    auto first = start(config(refused));
    // The status file shows that the first worker has the home; starting the second earlier would
    // leave open which one wins.
    ASSERT_TRUE(eventually([&] { return caps().has_value(); }));
    auto second = start(config(refused));
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(second.get());

    // A timestamp that moves on after the second worker has ended proves the first is still
    // rewriting its status file.
    const int64_t before = caps()->UpdatedAt;
    ASSERT_TRUE(eventually([&] { return caps() && caps()->UpdatedAt >= before + 900; }, 5s));
    const auto c = caps();
    EXPECT_EQ(c->DeviceID, kDevice);
    EXPECT_EQ(c->Service, refused.url());
    EXPECT_EQ(c->Version, 1);
    EXPECT_EQ(read("capabilities.json").substr(0, 12), R"({"deviceID":)");
    // The first worker runs until cancelled, so get() below would block without this.
    stop();
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(fs::exists(dir_ / "capabilities.json"));
}

TEST_F(WorkerTest, FourAttemptsRunAtOnceAndTheFifthWaitsForASlot) {
    Port silent(true);
    for (int n = 1; n <= 5; ++n) writeJob(job(n));
    // Attempts give up before their jobs may start again, so the first slot
    // that frees goes to the fifth job.
    WorkerOptions options;
    // Set explicitly, so start() leaves it alone.
    options.connect.limit = 2s;
    auto worker = start(config(silent), options);
    ASSERT_TRUE(eventually([&] {
        int started = 0;
        for (int n = 1; n <= 5; ++n) started += receipt(jobID(n)).has_value();
        return started == 4;
    }));
    // One second is half the connect limit: long enough for a wrongly started fifth job to show,
    // short enough that the first four should still hold their slots.
    std::this_thread::sleep_for(1s);
    int started = 0;
    for (int n = 1; n <= 5; ++n) started += receipt(jobID(n)).has_value();
    EXPECT_EQ(started, 4);
    // A slot frees when an attempt gives up waiting for the other computer.
    ASSERT_TRUE(eventually([&] { return receipt(jobID(5)).has_value(); }));
}

TEST_F(WorkerTest, InvalidJobsNeverRunAndAFailedAttemptIsSpaced) {
    Port refused(false);
    Job misnamed = job(1);
    writeJob(misnamed, jobID(9) + ".job.json");
    // Swapping the two device IDs makes a well-formed job that belongs to the other computer.
    Job foreign = job(2);
    foreign.DeviceID = kOther;
    foreign.OtherDeviceID = kDevice;
    writeJob(foreign);
    writeJob(job(3), "x" + jobID(3) + ".job.json");
    Job good = job(4);
    writeJob(good);

    auto worker = start(config(refused));
    // The good job's attempts fail at once, each leaving "waiting" with the
    // reconnect text: note when each ends.
    std::vector<int64_t> starts;
    const auto until = std::chrono::steady_clock::now() + 7500ms;
    int64_t last = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The text check skips receipts of an attempt still under way, and the timestamp check
        // counts each ended attempt once although it is polled many times.
        if (auto r = receipt(good.ID); r && r->Error == receipt::reconnectText && r->UpdatedAt != last) {
            last = r->UpdatedAt;
            starts.push_back(last);
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(starts.size(), 2u);
    // Ends at 1000 and 3950 are 2950 apart and pass; 1000 and 3850 would fail.
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 2900) << i;
    EXPECT_EQ(receipt(good.ID)->Error, receipt::reconnectText);
    // Both 1 and 9 are checked because the misnamed job could have left a receipt under its ID or
    // under its file name.
    for (const auto& id : {jobID(1), jobID(2), jobID(3), jobID(9)}) EXPECT_FALSE(fs::exists(dir_ / (id + ".receipt.json")));

    // Only a retry gives an invalid job a receipt.
    write(foreign.ID + ".retry", R"({"attempt":1})");
    ASSERT_TRUE(eventually([&] { return receipt(foreign.ID).has_value(); }));
    EXPECT_EQ(receipt(foreign.ID)->Status, receipt::waiting);
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir_ / (foreign.ID + ".retry")); }));
}

TEST_F(WorkerTest, RetriesAndCancelsFromThePhone) {
    Port refused(false);
    auto cfg = config(refused);
    // Needs review after attempt 1; the phone asks for attempt 2.
    const Job review = job(1);
    writeJob(review);
    write(review.ID + ".state.json", R"({"attempt":1,"sourceAcknowledged":false,"items":{}})");
    Receipt attention;
    attention.ID = review.ID;
    attention.Attempt = 1;
    attention.Status = std::string(receipt::attention);
    attention.Error = std::string(errNeedsReview.text);
    write(review.ID + ".receipt.json", json::encode(attention));
    // While the job needs review this file has no effect and stays; it must disappear once attempt
    // 2 is taken up, or it would cancel the new attempt.
    write(review.ID + ".cancel", "");
    write(review.ID + ".retry", R"({"attempt":1})");  // not above: no effect
    // Never run, cancelled.
    const Job never = job(2);
    writeJob(never);
    write(never.ID + ".cancel", "");
    // A retry file that cannot be read stays where it is.
    const Job third = job(3);
    writeJob(third);
    write(third.ID + ".receipt.json", json::encode(attention));
    // Leading spaces are legal JSON, so it is the size, 1025 spaces plus 13 characters, that makes
    // this file unreadable and not its syntax.
    write(third.ID + ".retry", std::string(1025, ' ') + R"({"attempt":5})");
    // A destination that has everything but never heard the source's end.
    const Job done = job(4, "destination");
    writeJob(done);
    Receipt completed = attention;
    completed.ID = done.ID;
    completed.Status = std::string(receipt::completed);
    completed.Error.clear();
    write(done.ID + ".receipt.json", json::encode(completed));
    write(done.ID + ".cancel", "");

    auto worker = start(cfg);
    ASSERT_TRUE(eventually([&] { return receipt(never.ID).has_value(); }));
    EXPECT_EQ(receipt(never.ID)->Status, receipt::cancelled);
    EXPECT_EQ(receipt(never.ID)->Error, receipt::cancelledText);
    EXPECT_EQ(receipt(never.ID)->TotalBytes, 5);
    // No state file was written for this job, so the flag can only come from the worker. Waiting
    // for it also gives the worker time to look at the other files before the checks that some of
    // them stayed.
    ASSERT_TRUE(eventually([&] { return read(done.ID + ".state.json").find("\"sourceAcknowledged\":true") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(dir_ / (review.ID + ".retry")));
    EXPECT_EQ(receipt(review.ID)->Status, receipt::attention);
    EXPECT_TRUE(fs::exists(dir_ / (review.ID + ".cancel")));
    EXPECT_TRUE(fs::exists(dir_ / (third.ID + ".retry")));

    write(review.ID + ".retry", R"({"attempt":2})");
    // Attempt and status are awaited separately, since the receipt may show attempt 2 before the
    // refused connection turns it to waiting.
    ASSERT_TRUE(eventually([&] { return receipt(review.ID) && receipt(review.ID)->Attempt == 2; }));
    ASSERT_TRUE(eventually([&] { return receipt(review.ID)->Status == receipt::waiting; }));
    EXPECT_FALSE(fs::exists(dir_ / (review.ID + ".cancel")));
    EXPECT_NE(read(review.ID + ".state.json").find("\"attempt\":2"), std::string::npos);
}

// A destination cancelled after a crash in the middle of a file: the part
// file its record names goes with the cancellation; a recorded name that
// is not the item's own part (a damaged record) is never touched.
TEST_F(WorkerTest, CancellingACrashedDestinationRemovesItsPartFile) {
    Port refused(false);
    fs::create_directories(home_ / "in");
    const Job crashed = job(1, "destination");
    writeJob(crashed);
    const std::string item = crashed.Items[0].ID;
    const std::string part = partPrefix(crashed.ID, item) + "1700000000000000000.part";
    write("../../in/" + part, "half a file");
    write("../../in/keep.txt", "not ours");
    write(crashed.ID + ".state.json", R"({"attempt":1,"items":{")" + item + R"(":{"status":"receiving","partial":")" +
                                          part + R"("}}})");
    write(crashed.ID + ".cancel", "");
    Job damaged = job(2, "destination");
    damaged.Items[0].ID = "bbbbbbbb-0000-4000-8000-000000000002";
    writeJob(damaged);
    write(damaged.ID + ".state.json", R"({"attempt":1,"items":{")" + damaged.Items[0].ID +
                                          R"(":{"status":"receiving","partial":"keep.txt"}}})");
    write(damaged.ID + ".cancel", "");

    auto worker = start(config(refused));
    ASSERT_TRUE(eventually([&] { return receipt(crashed.ID) && receipt(damaged.ID); }));
    EXPECT_EQ(receipt(crashed.ID)->Status, receipt::cancelled);
    EXPECT_FALSE(fs::exists(home_ / "in" / part));
    EXPECT_EQ(receipt(damaged.ID)->Status, receipt::cancelled);
    EXPECT_TRUE(fs::exists(home_ / "in" / "keep.txt"));
}

TEST_F(WorkerTest, TransferringCountsDownloadsAndTransferringJobs) {
    Port silent(true);
    WorkerCounters counters;
    counters.downloads = 1;
    WorkerOptions options;
    options.counters = &counters;
    // Long enough that the attempts do not time out and overwrite the receipts edited below.
    options.connect.limit = 30s;
    for (int n = 1; n <= 3; ++n) writeJob(job(n));
    auto worker = start(config(silent), options);
    ASSERT_TRUE(eventually([&] { return receipt(jobID(3)).has_value(); }));
    // Two of the running attempts report a transfer under way.
    for (int n = 1; n <= 2; ++n) {
        Receipt r = *receipt(jobID(n));
        r.Status = std::string(receipt::transferring);
        write(jobID(n) + ".receipt.json", json::encode(r));
    }
    // One download plus two transferring jobs make 3; the third job is running but has not
    // reported a transfer, so it does not count.
    ASSERT_TRUE(eventually([&] { return caps() && caps()->Transferring == 3; }));
    EXPECT_EQ(counters.busy.load(), 3);
}

// Attempts that end at random moments close around the loop's ticks, where
// an end report and a tick meet: every slot comes back, so all 200 jobs run
// and every start has its end.
// A job written between ticks starts at once: with ticks an hour apart,
// only the new job file can bring the pass that starts it. The worker's
// own writes beside it bring none.
TEST_F(WorkerTest, AJobWrittenBetweenTicksStartsAtOnce) {
    Port refused(false);
    struct Counts {
        std::mutex mutex;
        std::map<std::string, int> started;
    };
    auto counts = std::make_shared<Counts>();
    WorkerOptions options;
    options.tick = 1h;
    options.restartSpacing = 1h;
    options.attempt = [counts](Context, const Job& j) -> asio::awaitable<Status> {
        std::lock_guard lock(counts->mutex);
        ++counts->started[j.ID];
        co_return Status{};
    };
    auto worker = start(config(refused), options);
    ASSERT_TRUE(eventually([&] { return caps().has_value(); }, 10s));  // the first pass is over
    for (int n = 1; n <= 3; ++n) {
        writeJob(job(n));
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(counts->mutex);
                return counts->started.size() == size_t(n);
            },
            10s))
            << "job " << n << " did not start before the next tick";
    }
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(counts->mutex);
    for (const auto& [id, n] : counts->started) EXPECT_EQ(n, 1) << id;
}

TEST_F(WorkerTest, AttemptsEndingAroundTicksNeverLoseASlot) {
    Port refused(false);
    constexpr int kJobs = 200;
    for (int n = 1; n <= kJobs; ++n) writeJob(job(n));
    static constexpr auto kTick = 100ms;

    struct Counts {
        std::mutex mutex;
        std::map<std::string, int> started;
        std::optional<std::chrono::steady_clock::time_point> firstStart;
        std::mt19937 random{18};
        std::atomic<int> ended{0};
    };
    auto counts = std::make_shared<Counts>();
    WorkerOptions options;
    options.tick = kTick;
    options.restartSpacing = 1h;  // each job runs once
    options.attempt = [counts](Context, const Job& j) -> asio::awaitable<Status> {
        std::chrono::steady_clock::time_point end;
        {
            std::lock_guard lock(counts->mutex);
            const auto now = std::chrono::steady_clock::now();
            ++counts->started[j.ID];
            if (!counts->firstStart) counts->firstStart = now;
            // The first tick at least 5 ms ahead, then a moment within 5 ms
            // of it on either side.
            auto tick = *counts->firstStart;
            while (tick - 5ms <= now) tick += kTick;
            end = tick + std::chrono::microseconds(std::uniform_int_distribution<int>(-5000, 5000)(counts->random));
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, end);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        counts->ended.fetch_add(1);
        co_return Status{};
    };
    auto worker = start(config(refused), options);
    const bool all = eventually(
        [&] {
            std::lock_guard lock(counts->mutex);
            return counts->started.size() == size_t(kJobs) && counts->ended.load() == kJobs;
        },
        60s);
    std::lock_guard lock(counts->mutex);
    EXPECT_TRUE(all) << counts->started.size() << " started, " << counts->ended.load() << " ended";
    for (const auto& [id, n] : counts->started) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace fenn::transfers
