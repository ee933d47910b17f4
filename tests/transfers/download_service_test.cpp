// The download service inside a real worker: the connection service runs
// in-process on loopback as the source of pairings (behind a counting
// relay, so that its peer lookups can be seen), links go to an HTTPS
// server on loopback through the test download client, and the phone's
// side is files written the way the app writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../service/service_fixture.hpp"
#include "download_fixture.hpp"
#include "event_recorder.hpp"
#include "transfers/download/service.hpp"
#include "transfers/worker.hpp"

namespace fs = std::filesystem;

namespace fenn::transfers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Pads n with zeros to 12 digits, so 1 ends in "000000000001". The result is 36 characters and
// fits the buffer with its terminator.
std::string downloadID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0d000000-0000-4000-8000-%012d", n);
    return buf;
}

// Polls cond every 20 ms until it holds or the limit passes. It may be called many times, so it
// should only look and not change anything.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, so that a condition which became true during the final sleep still counts.
    return cond();
}

class DownloadServiceTest : public service::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        computer_ = enroll("Desk");
        phone_ = pair(computer_);
        home_ = fs::path(dir_) / "home";
        fs::create_directories(worker());
        fs::create_directories(home_ / "Downloads");
        fs::permissions(home_ / ".fenn-transfers", fs::perms::owner_all);
        fs::permissions(worker(), fs::perms::owner_all);

        auto ca = test::TestCA::create();
        ASSERT_TRUE(ca) << ca.error().text();
        ca_ = std::move(*ca);
        ca_->trustProcessWide();
        auto cert = ca_->issue({"download.test"});
        ASSERT_TRUE(cert) << cert.error().text();
        cert_ = *cert;

        // The worker reaches the connection service through this relay,
        // which counts the peer lookups on their way.
        net::HttpClientOptions plain;
        plain.proxy = std::nullopt;
        forward_ = std::make_unique<net::HttpClient>(plain);
        auto relay = test::TestHttpServer::start([this](const test::ReceivedRequest& in) {
            const bool lookup = in.target.find("/peers") != std::string::npos;
            if (lookup) {
                ++lookups_;
                std::lock_guard lock(lookupMutex_);
                lookupContentType_ = in.header("Content-Type");
            }
            net::HttpRequest out{in.method, service_->url() + in.target, {}, std::nullopt};
            out.headers.emplace_back("Authorization", in.header("Authorization"));
            auto answer = run(forward_->exchange(Context(), std::move(out), 1 << 20));
            test::CannedResponse response;
            if (!answer) {
                response.status = 502;
                return response;
            }
            response.status = lookup && answer->status == 200 ? lookupStatus_.load() : answer->status;
            response.headers = {{"Content-Type", "application/json"}};
            response.body = answer->body;
            return response;
        });
        ASSERT_TRUE(relay) << relay.error().text();
        relay_ = std::move(*relay);
    }

    void TearDown() override {
        // The worker goes first because it still talks to both servers; after that they can be
        // taken down.
        stop();
        files_.reset();
        relay_.reset();
    }

    fs::path worker() const { return home_ / ".fenn-transfers" / "v1"; }
    // Files of one download share its ID and differ in the kind, so ".cancel.0" gives
    // "<id>.download.cancel.0".
    fs::path file(const std::string& id, const std::string& kind) const {
        return worker() / (id + ".download" + kind);
    }

    // The link server: every request gets `answer`.
    void serve(test::CannedResponse answer) {
        // The answer is captured by copy, because the handler is called long after serve has
        // returned.
        auto server = test::TestHttpServer::start([answer](const test::ReceivedRequest&) { return answer; }, cert_);
        ASSERT_TRUE(server) << server.error().text();
        files_ = std::move(*server);
    }

    void start(std::chrono::milliseconds readSilence = 60s) {
        WorkerOptions options;
        options.counters = &counters_;
        options.events = events_;
        const uint16_t port = files_ ? files_->port() : 1;
        options.downloadClient = [port, readSilence] {
            testing::DownloadClientHooks hooks;
            hooks.resolver = testResolver;
            hooks.admit = publicOrLoopback;
            hooks.dialPort = port;
            hooks.readSilence = readSilence;
            return testing::downloadClientForTests(std::move(hooks));
        };
        const Config config{relay_->url(""), computer_.DeviceID, computer_.HostToken, home_.string()};
        worker_ = asio::co_spawn(io_, transfers::Run(ctx_, config, options), asio::use_future);
    }
    void stop() {
        ctx_.cancel();
        if (!worker_.valid()) return;
        ASSERT_EQ(worker_.wait_for(30s), std::future_status::ready) << "the worker did not stop";
        auto st = worker_.get();
        EXPECT_TRUE(st) << st.error().text();
        EXPECT_EQ(counters_.downloads.load(), 0);
    }

    DownloadJob request(int n, const std::string& url = "https://download.test/file.bin") const {
        DownloadJob r;
        r.Version = 1;
        r.ID = downloadID(n);
        r.DeviceID = computer_.DeviceID;
        r.PeerID = phone_.PairingID;
        r.URL = url;
        // Each number gets a destination of its own, so parallel downloads do not fail over a
        // shared name.
        r.Destination = "Downloads/file" + std::to_string(n) + ".bin";
        return r;
    }
    // Whole, as the phone's SSH client writes: a temporary name, then a
    // rename.
    template <class T>
    void put(const fs::path& p, const T& value) const {
        const fs::path tmp = worker() / "phone.tmp";
        // The stream is a temporary and closes at the end of this statement, so the data is
        // written out before the rename. The rename stays within one folder, so the worker sees
        // either no file or a whole one. The temporary name is shared, so puts must not overlap.
        std::ofstream(tmp, std::ios::binary) << json::encode(value);
        fs::rename(tmp, p);
    }
    void put(const DownloadJob& r) const { put(file(r.ID, ".json"), r); }

    // A receipt that is absent, empty or not decodable reads as no receipt, which lets a poll
    // simply try again.
    std::optional<Receipt> receipt(int n) const {
        std::ifstream in(file(downloadID(n), ".receipt.json"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        Receipt r;
        if (text.empty() || !json::decode(text, r)) return std::nullopt;
        return r;
    }
    bool statusIs(int n, std::string_view status) const {
        auto r = receipt(n);
        return r && r->Status == status;
    }

    remote::Settings computer_;
    service::Paired phone_;
    fs::path home_;
    std::unique_ptr<test::TestCA> ca_;
    test::CertFiles cert_;
    std::unique_ptr<net::HttpClient> forward_;
    std::unique_ptr<test::TestHttpServer> relay_;
    std::unique_ptr<test::TestHttpServer> files_;
    std::atomic<int> lookups_{0};
    std::atomic<int> lookupStatus_{200};  // what a successful lookup answers with
    std::mutex lookupMutex_;
    std::string lookupContentType_;
    WorkerCounters counters_;
    WorkerEvents* events_ = nullptr;
    Context ctx_;
    std::future<Status> worker_;
};

// A body that starts and then falls silent: the attempt runs until the
// client's read limit or a cancellation ends it.
test::CannedResponse stalling() {
    test::CannedResponse r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.fillBytes = 1000;
    r.stallAfter = 10;
    return r;
}

TEST_F(DownloadServiceTest, PeersAreLookedUpOnceAtFirstAndThenOnlyWhileADownloadIsPending) {
    start();
    // 7.5 s is more than the 5 s after which a pending download would bring a second lookup, so a
    // count still at 1 shows that an idle worker does not ask.
    std::this_thread::sleep_for(7500ms);
    EXPECT_EQ(lookups_.load(), 1);

    // A phone the service does not list: pending, so looked up again more
    // than 5 seconds after the last lookup, and never started.
    DownloadJob stranger = request(1);
    stranger.PeerID = "0e000000-0000-4000-8000-000000000001";
    put(stranger);
    // At least two and not exactly two, because the download stays pending and further lookups may
    // follow.
    EXPECT_TRUE(eventually([&] { return lookups_.load() >= 2; }, 8s));
    EXPECT_FALSE(receipt(1));
}

// The lookup is an ordinary call to the service: its headers, and any 2xx
// answer with the list counts.
TEST_F(DownloadServiceTest, ThePeerLookupIsAnOrdinaryServiceCall) {
    lookupStatus_ = 203;
    serve(stalling());
    put(request(1));
    start(3s);
    EXPECT_TRUE(eventually([&] { return statusIs(1, receipt::transferring); }));
    std::lock_guard lock(lookupMutex_);
    EXPECT_EQ(lookupContentType_, "application/json");
}

TEST_F(DownloadServiceTest, ThreeRequestsRunTwoAtATimeAndTheThirdWhenOneEnds) {
    serve(stalling());
    // All three requests are in place before the worker starts, so the limit of two is what holds
    // one back and not a late arrival.
    for (int n = 1; n <= 3; ++n) put(request(n));
    start(3s);
    ASSERT_TRUE(eventually([&] {
        int transferring = 0;
        // Each true adds one, so the sum is the number of downloads in transfer at this moment.
        for (int n = 1; n <= 3; ++n) transferring += statusIs(n, "transferring");
        return transferring == 2;
    }));
    int waiting = 0;
    // A download waiting for a free place has no receipt yet, which tells it apart from the two
    // running ones.
    for (int n = 1; n <= 3; ++n) waiting += !receipt(n).has_value();
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(counters_.downloads.load(), 2);

    // Each stalls until the read limit, which ends it with "attention".
    EXPECT_TRUE(eventually([&] { return statusIs(1, "attention") && statusIs(2, "attention") && statusIs(3, "attention"); },
                           20s));
    EXPECT_EQ(receipt(3)->Error, errDownloadFailed.text);
    EXPECT_EQ(files_->requestsReceived(), 3);
    // The receipt is written before the count drops, so the count is polled rather than read once.
    EXPECT_TRUE(eventually([&] { return counters_.downloads.load() == 0; }));
}

TEST_F(DownloadServiceTest, APrivateLinkIsAnsweredOnceWithoutAnyTraffic) {
    serve(stalling());
    // Both hosts are addresses from private ranges written straight into the link, so they can be
    // refused without a name lookup.
    put(request(1, "https://10.0.0.1/file.bin"));
    put(request(2, "https://192.168.1.20/file.bin"));
    start();
    ASSERT_TRUE(eventually([&] { return statusIs(1, "attention") && statusIs(2, "attention"); }));
    const Receipt first = *receipt(1);
    EXPECT_EQ(first.Error, errPublicLink.text);
    EXPECT_EQ(first.ID, downloadID(1));
    // Leaves time for more passes. An unchanged UpdatedAt then shows that the refusal was written
    // once and not renewed.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(receipt(1)->UpdatedAt, first.UpdatedAt);
    EXPECT_EQ(files_->connectionsAccepted(), 0);
}

// A refusal is told once, as the phone is answered once; a download that
// runs is told when it starts and when it ends.
TEST_F(DownloadServiceTest, EventsTellARefusalOnceAndADownloadFromStartToEnd) {
    test::CannedResponse whole;
    whole.headers = {{"Content-Type", "application/octet-stream"}};
    whole.body = "the file";
    serve(whole);
    put(request(1));
    put(request(2, "https://10.0.0.1/file.bin"));
    EventRecorder events;
    events_ = &events;
    start();
    ASSERT_TRUE(eventually([&] { return statusIs(1, "completed") && statusIs(2, "attention"); }));
    std::this_thread::sleep_for(2500ms);
    stop();
    const std::string id = downloadID(1);
    auto lines = events.lines();
    EXPECT_EQ(lines.size(), 3u);
    std::erase(lines, "download refused " + downloadID(2) + ": " + std::string(errPublicLink.text));
    EXPECT_EQ(lines, (std::vector<std::string>{"download started " + id, "download completed " + id}));
}

TEST_F(DownloadServiceTest, ARetryWithAHigherAttemptRestartsADownloadThatNeededAttention) {
    test::CannedResponse whole;
    whole.headers = {{"Content-Type", "application/octet-stream"}};
    whole.body = "the file";
    serve(whole);
    put(request(1));
    Receipt earlier;
    // Attempt is left at its default of 0, which is the number the two retry records below are
    // compared with.
    earlier.ID = downloadID(1);
    earlier.Status = "attention";
    earlier.Error = errDownloadFailed.text;
    put(file(downloadID(1), ".receipt.json"), earlier);
    start();

    // The same attempt number changes nothing; the file only goes.
    retryRecord same;
    put(file(downloadID(1), ".retry"), same);
    ASSERT_TRUE(eventually([&] { return !fs::exists(file(downloadID(1), ".retry")); }));
    // The retry file is already gone here; the pause gives a wrongly started download time to show
    // up as a request.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(statusIs(1, "attention"));
    EXPECT_EQ(files_->requestsReceived(), 0);

    // 1 is higher than the receipt's 0, so the download starts again and its new receipt carries
    // attempt 1.
    retryRecord next{1};
    put(file(downloadID(1), ".retry"), next);
    ASSERT_TRUE(eventually([&] { return statusIs(1, "completed"); }));
    EXPECT_EQ(receipt(1)->Attempt, 1);
    EXPECT_FALSE(fs::exists(file(downloadID(1), ".retry")));
    std::ifstream in(home_ / "Downloads" / "file1.bin", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "the file");
}

TEST_F(DownloadServiceTest, ARunningDownloadStopsWhenItsRequestGoesOrItsPhoneIsUnpaired) {
    serve(stalling());
    put(request(1));
    start();
    // An ASSERT in here leaves only the lambda, and the test goes on after it. The 8 s allow for
    // the unpaired phone, which is noticed at a peer lookup, and those lie more than 5 s apart.
    const auto stopsWaiting = [&](int n) {
        ASSERT_TRUE(eventually([&] { return statusIs(n, "waiting"); }, 8s));
        EXPECT_EQ(receipt(n)->Error, downloadText::waiting);
        EXPECT_TRUE(eventually([&] { return counters_.downloads.load() == 0; }));
    };

    ASSERT_TRUE(eventually([&] { return statusIs(1, "transferring"); }));
    // Only the request is removed. The receipt stays and must change to "waiting", since no cancel
    // marker was written.
    fs::remove(file(downloadID(1), ".json"));
    stopsWaiting(1);

    put(request(2));
    ASSERT_TRUE(eventually([&] { return statusIs(2, "transferring"); }));
    auto revoked = run(client_->Revoke(Context(), phone_.PairingID, computer_));
    ASSERT_TRUE(revoked) << revoked.error().text();
    stopsWaiting(2);
    // Not started again while the phone stays unpaired.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(statusIs(2, "waiting"));
    // One request for each of the two downloads, so neither was started again after it stopped.
    EXPECT_EQ(files_->requestsReceived(), 2);
}

TEST_F(DownloadServiceTest, ACancelMarkerOfTheCurrentAttemptCancelsWhetherRunningOrNot) {
    serve(stalling());
    // Not running: answered in the first pass, without traffic.
    put(request(1));
    // The marker is an empty file; its name alone carries the attempt number.
    std::ofstream(file(downloadID(1), ".cancel.0"));
    // A marker of an earlier attempt is history.
    put(request(2));
    downloadState second;
    second.Attempt = 1;
    put(file(downloadID(2), ".state.json"), second);
    std::ofstream(file(downloadID(2), ".cancel.0"));
    put(request(3));
    start();
    // Downloads 2 and 3 fill both places, which also shows that the cancelled first one does not
    // take up a place.
    ASSERT_TRUE(eventually([&] { return statusIs(1, "cancelled") && statusIs(2, "transferring") &&
                                        statusIs(3, "transferring"); }));
    EXPECT_EQ(receipt(1)->Error, downloadText::cancelled);
    EXPECT_EQ(receipt(2)->Attempt, 1);
    // "transferring" is written before the request reaches the server.
    EXPECT_TRUE(eventually([&] { return files_->requestsReceived() == 2; }));

    // Running: the next pass stops it, and it reports the cancellation.
    std::ofstream(file(downloadID(3), ".cancel.0"));
    EXPECT_TRUE(eventually([&] { return statusIs(3, "cancelled"); }, 3s));
    EXPECT_EQ(receipt(3)->Error, downloadText::cancelled);
    // The cancellation reaches only the download named by the marker; its neighbour keeps running.
    EXPECT_TRUE(statusIs(2, "transferring"));
}

TEST_F(DownloadServiceTest, AnUnreadableStateFileIsReportedAtEveryPass) {
    serve(stalling());
    put(request(1));
    std::ofstream(file(downloadID(1), ".state.json")) << "{not json";
    // With the state unreadable, the attempt number in the receipt can only come from this retry
    // record, hence the 3 expected below.
    retryRecord retry{3};
    put(file(downloadID(1), ".retry"), retry);
    start();
    ASSERT_TRUE(eventually([&] { return statusIs(1, "attention"); }));
    const Receipt first = *receipt(1);
    EXPECT_EQ(first.Error, downloadText::unreadableRecord);
    EXPECT_EQ(first.Attempt, 3);
    // Unlike a refused link, which is answered once, this receipt is written again with a later
    // time for as long as the state cannot be read.
    EXPECT_TRUE(eventually([&] { return receipt(1) && receipt(1)->UpdatedAt > first.UpdatedAt; }, 3s));
    // The retry is kept and not used up, so the request to try again is not lost while the state
    // is unreadable.
    EXPECT_TRUE(fs::exists(file(downloadID(1), ".retry")));
    EXPECT_EQ(files_->connectionsAccepted(), 0);
}

}  // namespace
}  // namespace fenn::transfers
