// Downloads against a real HTTPS server on loopback with a test CA. The
// client is the test one: "download.test" and a few other test names
// resolve through the fixture's resolver (never a DNS server), loopback is
// admitted besides public addresses, and links without a port reach the
// fixture's server.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/digest.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"
#include "transfers/download/client_testing.hpp"
#include "transfers/download/execution.hpp"
#include "transfers/jobs.hpp"

namespace fenn::transfers {

namespace dlfs = std::filesystem;
namespace dlasio = boost::asio;

// All requests made by the fixture use this ID, so it also names the worker files that receipt()
// and state() read.
inline constexpr const char* kDownloadID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

// Stands in for DNS with fixed answers. The host is taken by value because a coroutine may outlive
// the caller's string once it suspends.
inline dlasio::awaitable<Result<std::vector<std::string>>> testResolver(std::string host) {
    if (host == "download.test") co_return std::vector<std::string>{"127.0.0.1"};
    // One private address among admitted ones, either way round.
    if (host == "mixed.test") co_return std::vector<std::string>{"127.0.0.1", "10.0.0.5"};
    if (host == "mixed-first.test") co_return std::vector<std::string>{"10.0.0.5", "127.0.0.1"};
    if (host == "hang.test") {
        // An hour is far beyond the 60 seconds run() allows, so within a test the wait ends by
        // cancellation.
        dlasio::steady_timer forever(co_await dlasio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(dlasio::use_awaitable);
    }
    co_return fail(Error("no such host: " + host));
}

inline bool publicOrLoopback(std::string_view address) {
    if (publicDownloadIP(address)) return true;
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(std::string(address), ec);
    return !ec && a.is_loopback();
}

// A test calls serve() and then run(). The attempt runs on the two io_ threads while the test's
// own thread waits for its future.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/fenn-download-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        dlfs::create_directories(home_ / ".fenn-transfers/v1");
        dlfs::create_directories(home_ / "Downloads");
        auto root = Root::open(home_.string());
        ASSERT_TRUE(root);
        root_ = std::move(*root);

        auto ca = test::TestCA::create();
        ASSERT_TRUE(ca) << ca.error().text();
        ca_ = std::move(*ca);
        ca_->trustProcessWide();
        // The mixed names are covered too, so a certificate mismatch cannot be the cause of their
        // refusal. hang.test and nowhere.test never resolve to an address and need no certificate.
        auto cert = ca_->issue({"download.test", "mixed.test", "mixed-first.test"});
        ASSERT_TRUE(cert) << cert.error().text();
        cert_ = *cert;
        // work_ keeps run() from returning while no attempt is queued, so the threads stay
        // available until TearDown().
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
        // The guard is dropped and the context stopped before joining, or the threads would not
        // leave run(). The home is removed last, when no thread can still be using it.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        dlfs::remove_all(home_);
    }

    // Starts the server and a client that reaches it.
    void serve(test::HttpHandler handler, std::optional<std::chrono::milliseconds> readSilence = std::nullopt) {
        auto server = test::TestHttpServer::start(std::move(handler), cert_);
        ASSERT_TRUE(server) << server.error().text();
        // Replaces the previous server, so a test may call this once per case. The client is
        // rebuilt afterwards because it needs the new port.
        server_ = std::move(*server);
        testing::DownloadClientHooks hooks;
        hooks.resolver = testResolver;
        hooks.admit = publicOrLoopback;
        hooks.dialPort = server_->port();
        hooks.readSilence = readSilence;
        client_ = testing::downloadClientForTests(std::move(hooks));
    }

    // A complete request with fixed IDs; tests vary the link and, if they wish, the destination.
    static DownloadJob request(const std::string& url, const std::string& destination = "Downloads/file.bin") {
        DownloadJob job;
        job.Version = 1;
        job.ID = kDownloadID;
        job.DeviceID = "11111111-2222-4333-8444-555555555555";
        job.PeerID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        job.URL = url;
        job.Destination = destination;
        return job;
    }

    Status run(const DownloadJob& job, Context ctx = Context()) {
        auto future = dlasio::co_spawn(io_, runDownload(ctx, root_, *client_, job), dlasio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the attempt did not end";
            // get() below blocks until the attempt ends, so one that overran its time is cancelled
            // first.
            ctx.cancel();
        }
        return future.get();
    }

    dlfs::path workerPath(const std::string& kind) const {
        return home_ / ".fenn-transfers/v1" / (std::string(kDownloadID) + ".download" + kind);
    }

    Receipt receipt() const {
        Receipt r;
        // The receipt must exist and decode, or the test is marked as failed; receivedSoFar() is
        // the variant that tolerates its absence.
        EXPECT_TRUE(readJSON(root_, workerFile(kDownloadID, downloadFile(".receipt.json")), 65536, r));
        return r;
    }

    // While an attempt runs: the receipt, if one is there yet.
    int64_t receivedSoFar() const {
        Receipt r;
        if (!readJSON(root_, workerFile(kDownloadID, downloadFile(".receipt.json")), 65536, r)) return 0;
        return r.Bytes;
    }

    downloadState state() const {
        downloadState s;
        EXPECT_TRUE(readJSON(root_, workerFile(kDownloadID, downloadFile(".state.json")), 65536, s));
        return s;
    }

    void writeState(const downloadState& s) {
        ASSERT_TRUE(writeJSON(root_, workerFile(kDownloadID, downloadFile(".state.json")), s));
    }

    // Names in the destination folder, apart from those given.
    std::vector<std::string> folderNames() const {
        std::vector<std::string> out;
        for (const auto& e : dlfs::directory_iterator(home_ / "Downloads")) out.push_back(e.path().filename());
        // Directory order is undefined, so the names are sorted for comparison. Leftover partial
        // files would be listed as well, which is why tests expect an empty list after a failure.
        std::sort(out.begin(), out.end());
        return out;
    }

    static void writeFile(const dlfs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string readFile(const dlfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void expectAttention(std::string_view message) {
        const Receipt r = receipt();
        EXPECT_EQ(r.Status, "attention");
        // The whole text must match, not just a part of it.
        EXPECT_EQ(r.Error, message);
        EXPECT_EQ(r.ID, kDownloadID);
    }

    dlfs::path home_;
    Root root_;
    std::unique_ptr<test::TestCA> ca_;
    test::CertFiles cert_;
    // Declared before the guard, threads, server and client, so it is destroyed after them.
    dlasio::io_context io_;
    dlasio::executor_work_guard<dlasio::io_context::executor_type> work_ = dlasio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::unique_ptr<test::TestHttpServer> server_;
    // run() hands the attempt a reference to this client, so it must not be replaced or reset
    // while an attempt is running.
    std::shared_ptr<DownloadClient> client_;
};

}  // namespace fenn::transfers
