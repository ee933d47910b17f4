// The desktop application without a display: the real controller with the
// recording view, a service client whose answers the test sets, and a
// worker that runs until its run is cancelled or the test makes it fail.
// The test's own thread plays the window thread: `pump` takes the posted
// closures as the window procedure would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/controller.hpp"
#include "app/recording_view.hpp"
#include "core/tasks.hpp"

namespace fenn::app::test {

using namespace std::chrono_literals;

// One run of the control channel as the fake client saw it.
struct FakeRun {
    Context ctx;
    // The callbacks as the controller passed them, so a test can call them in place of a server.
    remote::StatusCallback status;
    remote::PeersCallback peers;
    remote::Settings settings;
};

// One run of the worker.
struct FakeWorker {
    Context ctx;
    transfers::Config config;
    // The worker looks at this under the service's mutex about every 2 ms, so set it while holding
    // that mutex.
    std::optional<Error> failWith;  // set by the test: the worker returns it
};

// Shared by the test's thread and the coroutines on the io thread. The mutex guards the lists,
// `closed` and each worker's `failWith`.
struct FakeService {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<FakeRun>> runs;
    std::vector<std::shared_ptr<FakeWorker>> workers;
    // An empty hook gives the client's built-in answer. The hooks and the two results below are
    // read without the mutex, so set them before the command that uses them.
    std::function<Result<remote::Settings>(const std::string& key, const remote::Settings&)> enroll;
    std::function<Result<remote::Invitation>()> invite;
    std::function<Result<std::vector<remote::Peer>>()> peers;
    Status revoke;
    Status remove;
    // While set, Invite waits: a command that stays busy.
    std::atomic<bool> holdInvite{false};
    int closed = 0;

    // Locks the mutex itself, so a caller must not already hold it.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy, which the test can inspect while further calls are being recorded.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Null until that run has been recorded. The shared pointer keeps the record alive after the
    // list is cleared.
    std::shared_ptr<FakeRun> run(size_t i) {
        std::lock_guard lock(mutex);
        return i < runs.size() ? runs[i] : nullptr;
    }
    size_t runCount() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
    std::shared_ptr<FakeWorker> worker(size_t i) {
        std::lock_guard lock(mutex);
        return i < workers.size() ? workers[i] : nullptr;
    }
};

// Logs each command as one line of text and answers from FakeService. It has no state of its own,
// so clients made one after another write to the same log.
class FakeClient final : public ServiceClient {
public:
    explicit FakeClient(std::shared_ptr<FakeService> service) : s_(std::move(service)) {}

    boost::asio::awaitable<Result<remote::Settings>> Enroll(Context, std::string key,
                                                            remote::Settings settings) override {
        // Key K with the settings of registration() gives "Enroll K Office PC 22 SHA256:abc".
        s_->record("Enroll " + key + " " + settings.Name + " " + std::to_string(settings.Port) + " " +
                   settings.Fingerprint);
        if (s_->enroll) co_return s_->enroll(key, settings);
        // The same id, token and service as in registration(), so enrolling and opening registered
        // lead to the same identity.
        settings.DeviceID = "11111111-2222-4333-8444-555555555555";
        settings.HostToken = "host-token";
        settings.Service = "http://127.0.0.1:9";
        co_return settings;
    }
    boost::asio::awaitable<Result<remote::Invitation>> Invite(Context ctx, remote::Settings) override {
        s_->record("Invite");
        while (s_->holdInvite) (void)co_await sleepFor(ctx, 2ms);
        if (s_->invite) co_return s_->invite();
        // Without a hook an invitation fails, so a test that needs one must set `invite`.
        co_return fail(Error("no invitation"));
    }
    boost::asio::awaitable<Result<std::vector<remote::Peer>>> Peers(Context, remote::Settings) override {
        s_->record("Peers");
        if (s_->peers) co_return s_->peers();
        co_return std::vector<remote::Peer>{};
    }
    boost::asio::awaitable<Status> Revoke(Context, std::string peerID, remote::Settings) override {
        s_->record("Revoke " + peerID);
        co_return s_->revoke;
    }
    boost::asio::awaitable<Status> Remove(Context, remote::Settings settings) override {
        s_->record("Remove " + settings.DeviceID);
        co_return s_->remove;
    }
    boost::asio::awaitable<void> Run(Context ctx, remote::StatusCallback status, remote::PeersCallback peers,
                                     remote::Settings settings) override {
        // Logged before the run is added to `runs`, so seeing "Run" in the log does not yet mean
        // that run(0) is there. Wait on runCount() instead.
        s_->record("Run");
        {
            std::lock_guard lock(s_->mutex);
            s_->runs.push_back(std::make_shared<FakeRun>(FakeRun{ctx, status, peers, settings}));
        }
        // sleepFor gives false once `ctx` is cancelled, which is how the run ends.
        while (co_await sleepFor(ctx, 2ms)) {
        }
    }
    void Close() override {
        std::lock_guard lock(s_->mutex);
        ++s_->closed;
    }

private:
    std::shared_ptr<FakeService> s_;
};

// The fingerprint equals the one the fake backend reports, so a saved registration matches this
// machine's key.
inline remote::Settings registration() {
    remote::Settings s;
    s.Service = "http://127.0.0.1:9";
    s.DeviceID = "11111111-2222-4333-8444-555555555555";
    s.HostToken = "host-token";
    s.Name = "Office PC";
    s.Username = "ann";
    s.Port = 22;
    s.Fingerprint = "SHA256:abc";
    return s;
}

// The io thread runs the coroutines while the test's thread drives the controller through `pump`.
// The backend's closures capture the fixture, and a test steers them through the members at the
// end.
class AppTest : public ::testing::Test {
protected:
    AppTest() {
        // The work guard is a member and so exists before this body runs; without it run() would
        // return at once for lack of work.
        thread_ = std::thread([this] { io_.run(); });
        service_ = std::make_shared<FakeService>();
        backend_.newClient = [this](const std::string& address) -> Result<std::shared_ptr<ServiceClient>> {
            service_->record("New " + address);
            if (address.rfind("http", 0) != 0) return fail(Error("The service address must be an http(s) URL"));
            return std::make_shared<FakeClient>(service_);
        };
        backend_.load = [this]() -> Result<std::optional<remote::Settings>> {
            if (loadError_) return fail(*loadError_);
            return saved_;
        };
        // The attempt is logged even when it fails, but `saved_` changes only on success.
        backend_.save = [this](const remote::Settings& s) -> Status {
            service_->record("save " + s.DeviceID);
            if (saveError_) return fail(*saveError_);
            saved_ = s;
            return {};
        };
        backend_.removeLocal = [this]() -> Status {
            service_->record("removeLocal");
            saved_.reset();
            return {};
        };
        backend_.fingerprint = [this](uint16_t port) -> Result<std::string> {
            service_->record("fingerprint " + std::to_string(port));
            if (sshError_) return fail(*sshError_);
            return std::string("SHA256:abc");
        };
        // As with save, a failure is logged and leaves `startup_` as it was.
        backend_.setStartup = [this](bool on) -> Status {
            service_->record(on ? "startup on" : "startup off");
            if (startupError_) return fail(*startupError_);
            startup_ = on;
            return {};
        };
        backend_.startupEnabled = [this] { return startup_; };
        backend_.runWorker = [this](Context ctx, transfers::Config config) -> boost::asio::awaitable<Status> {
            auto w = std::make_shared<FakeWorker>(FakeWorker{ctx, config, std::nullopt});
            {
                std::lock_guard lock(service_->mutex);
                service_->workers.push_back(w);
            }
            for (;;) {
                {
                    // The lock has a block of its own so that it is released before the sleep
                    // below; held across it, the mutex would block the test's thread.
                    std::lock_guard lock(service_->mutex);
                    if (w->failWith) co_return fail(*w->failWith);
                }
                // Cancellation ends the worker with an error, not with success.
                if (!co_await sleepFor(ctx, 2ms)) co_return fail(Error("context canceled"));
            }
        };
        // The clock stands still until the test changes `now_`, so results that depend on time can
        // be repeated.
        backend_.nowMillis = [this] { return now_.load(); };
        backend_.defaultService = "https://connect.example";
        backend_.hostName = "office-pc";
        backend_.accountName = "ann";
    }

    ~AppTest() override {
        // The controller closes while the io thread still runs, so its coroutines can finish. The
        // thread is joined before the records are cleared, so no coroutine can add another.
        if (app_) app_->close();
        work_.reset();
        io_.stop();
        thread_.join();
        forget(*service_);
    }

    // A run's callbacks hold the client, which holds the service: the
    // records are let go once nothing runs.
    static void forget(FakeService& service) {
        std::lock_guard lock(service.mutex);
        service.runs.clear();
        service.workers.clear();
    }

    // The controller keeps working on the fixture's view and io context, so set errors and saved
    // settings before this call.
    void open(bool background = false) {
        app_ = std::make_unique<Controller>(view_, backend_, io_.get_executor());
        ASSERT_TRUE(app_->open(background));
    }

    // Opens registered, with the run's control channel up.
    void openRegistered() {
        // Must come before open(), so that load() finds a registration.
        saved_ = registration();
        open();
        ASSERT_TRUE(pump([&] { return service_->runCount() == 1; }));
    }

    // Takes posted closures as the window thread would until `done` holds.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One onEvent for each wake: with 5 wakes and 3 handled, it is called twice. `done` is
            // tested only when none are left, so it sees their effects.
            while (handled_ < view_.wakes.load()) {
                ++handled_;
                app_->onEvent();
            }
            if (done()) return true;
            // Comes after the test of `done`, so a condition that holds at the last moment still
            // counts as met.
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Takes whatever arrives within `span`.
    void settle(std::chrono::milliseconds span = 50ms) {
        (void)pump([] { return false; }, span);
    }
    // False when the controller is still busy after the default 5 s, so assert on the result.
    bool idle() { return pump([&] { return !app_->busy(); }); }

    RecordedControl& ctl(std::string_view key) { return view_.at(app_->control(key)); }
    RecordedControl& btn(unsigned id) { return view_.at(app_->button(id)); }
    void click(unsigned id) { app_->onCommand(id); }

    // Members are destroyed in reverse order, so the controller goes before the view and the io
    // context it was given.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::thread thread_;
    RecordingView view_;
    std::shared_ptr<FakeService> service_;
    Backend backend_;
    std::unique_ptr<Controller> app_;
    std::optional<remote::Settings> saved_;
    std::optional<Error> loadError_, saveError_, sshError_, startupError_;
    bool startup_ = false;
    // Atomic, because the test may move the clock while the io thread reads it.
    std::atomic<int64_t> now_{1'700'000'000'000};
    // Wakes already passed to onEvent. Only the test's thread uses it, so it needs no lock.
    int handled_ = 0;
};

}  // namespace fenn::app::test
