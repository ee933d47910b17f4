// What keeps one client from spending the service for everyone: connection
// floods, job sockets whose partner never comes, and job records without
// end.
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/server.hpp"
#include "service_fixture.hpp"
#include "support/raw_server.hpp"

namespace fenn::service {
namespace {

using tcp = asio::ip::tcp;

// 5,100 connections that never send a byte, 1,100 of them from one address
// (past the per-address cap, as everyone behind one reverse proxy would
// be), fill every cap; a computer asking for its status, from that address
// and from another, is still answered, and its control socket stays.
TEST_P(ServiceOnStore, AnIdleFloodLocksOutNoOneAndClosesNoLiveSocket) {
    ASSERT_GE(net::raiseDescriptorLimit(), 11000u) << "the test needs descriptors for both ends of 5,100 connections";
    const auto computer = enroll("Office");
    auto control = dial("/v1/control/" + computer.DeviceID, computer.HostToken);
    ASSERT_TRUE(control) << control.error().text();
    auto ready = read(**control);
    ASSERT_TRUE(ready && ready->payload == "ready");

    asio::io_context clients;
    std::vector<tcp::socket> flood;
    for (int host = 2; host <= 6; ++host) {
        const std::string from = "127.0.0." + std::to_string(host);
        for (int i = 0; i < (host == 2 ? 1100 : 1000); ++i)
            flood.push_back(test::connectFrom(clients, from.c_str(), service_->port()));
    }
    const std::string request = "GET /v1/devices/" + computer.DeviceID +
                                "/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + computer.HostToken +
                                "\r\nConnection: close\r\n\r\n";
    for (const char* from : {"127.0.0.2", "127.0.0.7"}) {
        SCOPED_TRACE(from);
        auto canary = test::connectFrom(clients, from, service_->port());
        boost::system::error_code ec;
        asio::write(canary, asio::buffer(request), ec);
        const std::string answer = test::readToEnd(canary);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_NE(answer.find("\"online\":true"), std::string::npos) << answer;
    }
}

TEST_P(JobOnStore, ALoneJobSideIsClosedAfterTheWaitAndItsPlaceFreed) {
    ServiceOptions options;
    options.jobPartnerWait = 300ms;
    startService(options);
    prepare();
    auto lone = dialJob(sourceDial());
    ASSERT_TRUE(lone) << lone.error().text();
    expectClosedWith(**lone, 1013, "The other computer did not connect");
    // The place is free again, and a pair that meets in time is not cut.
    auto [source, destination] = connectPair();
    ASSERT_TRUE(source && destination);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(write(*source, true, "still here"));
    auto got = read(*destination);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->payload, "still here");
}

class JobRecordTest : public OnStore<JobTest> {
protected:
    Answer createJob(const std::string& phoneToken) {
        const std::string body =
            R"({"source":")" + source_.DeviceID + R"(","destination":")" + destination_.DeviceID + "\"}";
        return call("POST", "/v1/phone/jobs", phoneToken, body);
    }
    // The two sides meet, then one drops and the service drops the other.
    void meetAndLeave() {
        auto [source, destination] = connectPair();
        ASSERT_TRUE(source && destination);
        source->closeAbruptly();
        EXPECT_FALSE(read(*destination));
        std::this_thread::sleep_for(100ms);  // the service records the end
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, JobRecordTest, kBothStores, storeName);

TEST_P(JobRecordTest, UnfinishedJobsAreCappedPerPhoneAndPerComputer) {
    ServiceOptions options;
    options.maxUnfinishedJobs = 3;
    startService(options);
    prepare();
    EXPECT_EQ(createJob(phone_.PhoneToken).status, 200);
    EXPECT_EQ(createJob(phone_.PhoneToken).status, 200);
    const Answer full = createJob(phone_.PhoneToken);
    EXPECT_EQ(full.status, 429);
    EXPECT_NE(full.body.find("This phone has 3 copy jobs that have not ended"), std::string::npos) << full.body;

    // Another phone of the same two computers meets their cap.
    const Paired other = pair(source_);
    pair(destination_, other.PhoneToken);
    const Answer busy = createJob(other.PhoneToken);
    EXPECT_EQ(busy.status, 429);
    EXPECT_NE(busy.body.find("One of the computers has 3 copy jobs"), std::string::npos) << busy.body;

    // A job whose sides met and left has ended and no longer counts; it can
    // still be tried again.
    meetAndLeave();
    EXPECT_EQ(createJob(phone_.PhoneToken).status, 200);
    EXPECT_EQ(createJob(phone_.PhoneToken).status, 429);
    auto again = dialJob(sourceDial());
    EXPECT_TRUE(again) << again.error().text();
}

struct CreatedJob {
    std::string JobID;
    static constexpr auto jsonFields() { return std::tuple{json::field<&CreatedJob::JobID>("jobID")}; }
};

// Workers take due jobs in ascending ID order: a phone that writes jobs in
// the order it asked for them must get them in ascending order, even when
// many are asked for within one millisecond.
TEST_P(JobRecordTest, JobIDsAscendInTheOrderTheyAreCreated) {
    ServiceOptions options;
    options.maxUnfinishedJobs = 1000;
    startService(options);
    prepare();
    std::string previous;
    for (int i = 0; i < 300; ++i) {
        const Answer created = createJob(phone_.PhoneToken);
        ASSERT_EQ(created.status, 200) << created.body;
        CreatedJob job;
        ASSERT_TRUE(json::decode(created.body, job)) << created.body;
        ASSERT_TRUE(isDeviceID(job.JobID)) << job.JobID;
        EXPECT_EQ(job.JobID[14], '7') << job.JobID;
        EXPECT_GT(job.JobID, previous);
        previous = job.JobID;
    }
}

TEST_P(JobRecordTest, EndedAndUnusedJobsAreForgottenOthersKept) {
    struct Case {
        std::string name;
        std::chrono::milliseconds endedRetention, unusedLifetime;
        bool meet;
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {"ended, past the retention", 0ms, 1h, true, true},
        {"ended, within the retention", 1h, 1h, true, false},
        {"never dialled, past the lifetime", 1h, 300ms, false, true},
        {"never dialled, within the lifetime", 1h, 1h, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOptions options;
        options.jobEndedRetention = c.endedRetention;
        options.jobUnusedLifetime = c.unusedLifetime;
        startService(options);
        prepare();
        if (c.meet) meetAndLeave();
        if (c.unusedLifetime < 1s) std::this_thread::sleep_for(c.unusedLifetime + 200ms);
        // Records are pruned when jobs are created.
        ASSERT_EQ(createJob(phone_.PhoneToken).status, 200);
        auto socket = dialJob(sourceDial());
        if (c.forgotten) {
            ASSERT_FALSE(socket);
            EXPECT_EQ(net::handshakeStatusOf(socket.error()), 404);
        } else {
            EXPECT_TRUE(socket) << socket.error().text();
        }
    }
}

}  // namespace
}  // namespace fenn::service
