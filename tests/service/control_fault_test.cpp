// The companion's control channel against the real service, with the
// service's own fault injection standing in for a misbehaving relay.
#include <algorithm>
#include <mutex>

#include "service_fixture.hpp"

namespace fenn::service {
namespace {

// Puts a client's control channel through faults switched on inside the service and checks the
// status texts it reports. SetUp starts a service that accepts faults, enrolls a computer and
// builds a second client with short timings. A test starts Run on the fixture's io threads, sets
// faults over HTTP and polls the recorded statuses, which mutex_ guards because Run's callback
// adds them while the test thread counts.
class ControlAgainstService : public OnStore<ServiceTest> {
protected:
    void SetUp() override {
        // The base SetUp is not called, because it would start a service without these options.
        useStore();
        if (IsSkipped() || HasFatalFailure()) return;
        ServiceOptions options;
        options.faults = true;
        startService(options);
        computer_ = enroll("pc");
        computer_.Port = 22;  // never dialled: no session is asked for
        remote::ClientOptions fast;
        fast.http.proxy = std::nullopt;
        fast.timings.handshake = 300ms;
        fast.timings.greeting = 300ms;
        fast.timings.firstDelay = 100ms;
        fast.timings.maxDelay = 400ms;
        fast.timings.routeInterval = 100ms;
        fast.timings.heartbeatInterval = 200ms;
        fast.timings.pongTimeout = 300ms;
        auto c = remote::Client::New(service_->url(), fast);
        ASSERT_TRUE(c);
        control_ = *c;
    }
    void TearDown() override {
        stop_.cancel();
        // Run's callback writes to members of this class, which are destroyed before the base
        // destructor joins the io threads, so the run must end here.
        if (running_.valid()) {
            ASSERT_EQ(running_.wait_for(10s), std::future_status::ready);
        }
        if (control_) control_->Close();
    }

    void startRun() {
        running_ = asio::co_spawn(io_, control_->Run(stop_, [this](std::string_view s) {
            std::lock_guard lock(mutex_);
            statuses_.emplace_back(s);
        }, [] {}, computer_), asio::use_future);
    }
    int count(std::string_view status) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), status));
    }
    // pred is called without mutex_ held, so it may use count, which takes the lock itself.
    bool eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return pred();
    }
    void faults(const std::string& body) { EXPECT_EQ(call("PUT", "/v1/admin/faults", "", body).status / 100, 2); }

    remote::Settings computer_;
    std::shared_ptr<remote::Client> control_;
    Context stop_;
    std::future<void> running_;
    std::mutex mutex_;
    std::vector<std::string> statuses_;
};

INSTANTIATE_TEST_SUITE_P(Stores, ControlAgainstService, kBothStores, storeName);

const std::string kLost = "Connection lost \u00b7 retrying\u2026";

TEST_P(ControlAgainstService, WithheldGreetingAndRefusedHandshakesNeverConnect) {
    for (std::string fault : {R"({"withholdReady":true})", R"({"refuseWebSockets":503})"}) {
        faults(fault);
        statuses_.clear();
        // The previous round cancelled stop_, so this run needs a new one.
        stop_ = Context();
        startRun();
        // Three losses show that the client keeps retrying, not just that one try failed.
        ASSERT_TRUE(eventually([&] { return count(kLost) >= 3; })) << fault;
        EXPECT_EQ(count("Connected"), 0) << fault;
        stop_.cancel();
        // The run must be over before the next round clears statuses_ without the lock and
        // replaces running_.
        ASSERT_EQ(running_.wait_for(10s), std::future_status::ready);
    }
    // With the faults gone, the same computer connects.
    faults("{}");
    stop_ = Context();
    startRun();
    EXPECT_TRUE(eventually([&] { return count("Connected") == 1; }));
}

TEST_P(ControlAgainstService, OfflineAnswerAndDroppedSocketsReconnect) {
    startRun();
    ASSERT_TRUE(eventually([&] { return count("Connected") == 1; }));
    faults(R"({"offline":true})");
    ASSERT_TRUE(eventually([&] { return count(kLost) >= 1; }));
    faults("{}");
    ASSERT_TRUE(eventually([&] { return count("Connected") >= 2; }));
    // Only a lower bound is known here, so the effect of the drop is measured from the current
    // count.
    const int before = count("Connected");
    EXPECT_EQ(call("POST", "/v1/admin/devices/" + computer_.DeviceID + "/drop").status / 100, 2);
    EXPECT_TRUE(eventually([&] { return count("Connected") == before + 1; }));
}

}  // namespace
}  // namespace fenn::service
