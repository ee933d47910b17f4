// `fenn-phone get` as the real program: one computer, a real sshd with a
// home of its own, reached through the real fenn-service with fenn-phone
// as ssh's ProxyCommand, and a transfer worker. With the program's own
// worker a loopback link is refused before any connection, which is what
// the phone has to show; the test-only worker, whose download client
// resolves one test name to a loopback HTTPS server, fetches a file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../e2e/process.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "host/ssh_probe.hpp"
#include "remote/client.hpp"
#include "phone_fixture.hpp"
#include "service_process.hpp"
#include "core/digest.hpp"
#include "support/http_server.hpp"
#include "support/sshd_runner.hpp"
#include "support/test_ca.hpp"
#include "support/test_computer.hpp"
#include "transfers/download/execution.hpp"
#include "transfers/download/guard.hpp"
#include "transfers/jobs.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace tr = fenn::transfers;
using namespace std::chrono_literals;

namespace fenn::test {
namespace {

// One service, one sshd and one paired computer serve the whole suite; they are static because
// SetUpTestSuite runs before any test object exists. What a test may change is the computer's
// home, which SetUp empties, so requests and receipts of one test never reach the next. Tests run
// the phone through get() and then check its exit code, its output and the files under
// workerDir().
class PhoneGet : public ::testing::Test {
protected:
    // The order matters: the service must be up before the computer is paired with it, and pairing
    // needs the setup key. A fatal assertion leaves this function early with online_ still null,
    // and SetUp takes that as the sign that the suite cannot run.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string constant.
        char tmpl[] = "/tmp/fenn-phone-get-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"phone-home", "data", "config", "home"}) fs::create_directories(base_ / d);
        home_ = base_ / "home";
        auto service = ServiceProcess::start(FENN_SERVICE, {"--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        // The key comes from a second run of the service program on the same data directory as the
        // one already running.
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;

        PairedComputer computer;
        computer.name = "Office PC";
        computer.home = home_;
        // pairComputer decides which phone commands to run; this callback puts the program and the
        // profile in front. Pairing therefore lands in the same profile that get() uses later.
        pairComputer(*service_, key.out, [](std::vector<std::string> args) {
            args.insert(args.begin(), {FENN_PHONE, "--profile", profile()});
            return runProcess(args, "", env());
        }, computer);
        // A fatal assertion inside a helper ends only the helper, so its failure has to be looked
        // for here before the results are taken over.
        if (HasFatalFailure()) return;
        sshd_ = std::move(computer.sshd);
        settings_ = computer.settings;
        pairingID_ = computer.pairingID;
        // Set last, because SetUp reads a non-null online_ as "everything before it worked".
        online_ = std::move(computer.online);
    }

    // The statics would otherwise live until the program exits. The directory goes last, since the
    // service keeps its data below it.
    static void TearDownTestSuite() {
        online_.reset();
        sshd_.reset();
        service_.reset();
        fs::remove_all(base_);
    }

    // Only the contents change between tests: the home comes back under the same path, which the
    // running sshd and the pairing keep using. Downloads is made here because the tests name it as
    // the folder of their destinations.
    void SetUp() override {
        if (!online_) GTEST_SKIP() << "the suite did not start";
        fs::remove_all(home_);
        fs::create_directories(home_ / "Downloads");
    }

    static std::string profile() { return (base_ / "profile").string(); }
    // Points the home and the XDG directories into the test's own directory, so that the settings
    // of whoever runs the tests stay out of it. NO_PROXY keeps a proxy set in the environment from
    // being used for the loopback connections.
    static std::map<std::string, std::string> env() {
        return {{"HOME", (base_ / "phone-home").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()},
                {"XDG_CONFIG_HOME", (base_ / "config").string()},
                {"NO_PROXY", "*"}};
    }
    // SetUp does not create this directory, so a test can take its absence as proof that nothing
    // was written.
    static fs::path workerDir() { return home_ / ".fenn-transfers" / "v1"; }

    // The computer's credential where a worker started by hand reads it.
    static fs::path tokenFile() {
        // Lies outside home_, so SetUp's clearing does not touch it; each call writes it anew and
        // then leaves read and write to the owner alone.
        const fs::path token = base_ / "worker.token";
        writeFile(token, settings_.HostToken);
        fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
        return token;
    }

    // Blocks until the phone has ended. A worker that has to answer the request must therefore be
    // running before this is called.
    static ProcessResult get(std::vector<std::string> args) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", profile(), "get", "--identity", sshd_->clientKeyPath()});
        return runProcess(args, "", env(), 90);
    }

    // The download ID the phone announced.
    static std::string announced(const std::string& out) {
        // For output starting "Download 0d000000-0000-4000-8000-000000000001", at is 0 and the
        // head is 9 characters, so characters 9 to 44 are returned. Text too short to hold 36
        // characters after the head gives an empty string, not a cut-off ID.
        const std::string head = "Download ";
        const size_t at = out.find(head);
        if (at == std::string::npos || out.size() < at + head.size() + 36) return "";
        return out.substr(at + head.size(), 36);
    }

    inline static fs::path base_, home_;
    inline static std::unique_ptr<ServiceProcess> service_;
    inline static std::unique_ptr<SshdRunner> sshd_;
    inline static std::unique_ptr<TestComputer> online_;
    inline static remote::Settings settings_;
    inline static std::string pairingID_;
};

// No worker runs here, so each refusal has to come from the phone's side alone.
TEST_F(PhoneGet, RefusesBadArgumentsBeforeWritingAnything) {
    struct Usage {
        std::vector<std::string> args;
        int exit;
        std::string error;
    };
    // Exit code 2 stands for a command line of the wrong shape: a missing destination, a malformed
    // ID, a missing computer. Exit code 1 stands for a well-formed command that is turned down: a
    // path that climbs out of the home, an absolute one, one inside the transfer directory, or a
    // computer that is not paired.
    for (const auto& c : std::vector<Usage>{
             {{"Office PC", "https://example.com/f"}, 2, "get needs a COMPUTER, a URL and a DEST-PATH"},
             {{"Office PC", "https://example.com/f", "../f"}, 1, "Refused: \"../f\""},
             {{"Office PC", "https://example.com/f", "/etc/f"}, 1, "Refused: \"/etc/f\""},
             {{"Office PC", "https://example.com/f", ".fenn-transfers/v1/x"}, 1, "Refused: \".fenn-transfers/v1/x\""},
             {{"Elsewhere", "https://example.com/f", "f"}, 1, "No paired computer \"Elsewhere\""},
             {{"--retry", "not-an-id", "Office PC"}, 2, "ID is a download's ID"},
             {{"--cancel", "0d000000-0000-4000-8000-000000000001"}, 2, "needs ID and the COMPUTER"},
         }) {
        auto refused = get(c.args);
        EXPECT_EQ(refused.exitCode, c.exit) << c.args.back() << ": " << refused.err;
        // Looks for a part of the message only, so the wording around it may change without
        // breaking the case.
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    }
    // One check after the loop covers all the cases, since nothing clears the home between them.
    EXPECT_FALSE(fs::exists(home_ / ".fenn-transfers"));

    // An ID the computer does not hold: nothing is written.
    auto unknown = get({"--cancel", "0d000000-0000-4000-8000-000000000001", "Office PC"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("No download 0d000000-0000-4000-8000-000000000001 on Office PC"), std::string::npos)
        << unknown.err;
    // The number at the end of a cancel file's name is the attempt it is meant for; 0 is the
    // first. The real worker's test below sees ".cancel.1" after one retry.
    EXPECT_FALSE(fs::exists(workerDir() / "0d000000-0000-4000-8000-000000000001.download.cancel.0"));
}

// A transfer directory that is a link to somewhere else is refused, also
// while following, where a receipt waits behind the link.
TEST_F(PhoneGet, ATransferDirectoryBehindALinkIsRefused) {
    // Well formed, so it passes the ID check and the refusal has to come from the link.
    const std::string id = "0d000000-0000-4000-8000-000000000002";
    const fs::path elsewhere = base_ / "elsewhere";
    // This directory is outside the home and SetUp does not clear it; leftovers would spoil the
    // count of files at the end.
    fs::remove_all(elsewhere);
    tr::Receipt done;
    done.ID = id;
    // "completed" makes the test sharp: a phone that read through the link would find a finished
    // download and report success instead of exit code 1.
    done.Status = std::string(tr::receipt::completed);
    writeFile(elsewhere / "v1" / (id + ".download.receipt.json"), json::encode(done));
    fs::create_directory_symlink(elsewhere, home_ / ".fenn-transfers");
    // Covers the three ways in: following only reads, while a retry and a new download would
    // write. The first element spells out its type because the type of the whole list is deduced
    // from it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--follow", id, "Office PC"}, {"--retry", id, "Office PC"},
          {"Office PC", "https://example.com/f", "Downloads/f"}}) {
        auto refused = get(args);
        EXPECT_EQ(refused.exitCode, 1) << args[0] << ": " << refused.out << refused.err;
        EXPECT_NE(refused.err.find("The transfer directory on Office PC is not a plain directory"),
                  std::string::npos)
            << args[0] << ": " << refused.err;
    }
    // The one file is the receipt planted above, so neither the retry nor the new download wrote
    // anything through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "v1"), fs::directory_iterator()), 1);
    // Removes the link itself and not what it points to; the target needs its own removal on the
    // next line.
    fs::remove(home_ / ".fenn-transfers");
    fs::remove_all(elsewhere);
}

// The whole road with the real worker: the request the phone writes is
// served, and the worker's refusal of a loopback link comes back as the
// receipt the phone follows; a retry is a new attempt, refused the same way.
TEST_F(PhoneGet, RealWorkerAnswersALoopbackLinkWithThePublicLinkTextAndRetryAndCancelReachIt) {
    // Started before the first get(), which waits for the receipt that only a worker writes.
    auto worker = BackgroundProcess::start({FENN_COMPANION, "worker", "--home", home_.string(), "--service",
                                            settings_.Service, "--device", settings_.DeviceID, "--token-file",
                                            tokenFile().string()},
                                           env(), (base_ / "worker.out").string());
    ASSERT_TRUE(worker);

    auto first = get({"Office PC", "https://127.0.0.1/file.bin", "Downloads/file.bin"});
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err << worker->output();
    // Built from the worker's own error text, so the test holds the phone to passing on exactly
    // what the worker said.
    const std::string expected = "Office PC: attention: " + std::string(tr::errPublicLink.text);
    EXPECT_NE(first.err.find(expected), std::string::npos) << first.err;
    const std::string id = announced(first.out);
    // Fatal, because the file names below are built from this ID.
    ASSERT_TRUE(isDeviceID(id)) << first.out;

    tr::DownloadJob request;
    // The request file is still there after the worker has answered it, which lets the test read
    // back what the phone wrote.
    ASSERT_TRUE(json::decode(readFile(workerDir() / (id + ".download.json")), request));
    EXPECT_EQ(request.Version, 1);
    EXPECT_EQ(request.ID, id);
    EXPECT_EQ(request.DeviceID, settings_.DeviceID);
    // The peer is named by the ID of the pairing, while DeviceID above names the computer the
    // request is for.
    EXPECT_EQ(request.PeerID, pairingID_);
    EXPECT_EQ(request.URL, "https://127.0.0.1/file.bin");
    EXPECT_EQ(request.Destination, "Downloads/file.bin");
    tr::Receipt receipt;
    ASSERT_TRUE(json::decode(readFile(workerDir() / (id + ".download.receipt.json")), receipt));
    EXPECT_EQ(receipt.Status, "attention");
    // Attempts count from 0, so the first retry is attempt 1.
    EXPECT_EQ(receipt.Attempt, 0);

    // The retry keeps the download's ID and raises only the attempt, so the new receipt replaces
    // the old one under the same name.
    auto again = get({"--retry", id, "Office PC"});
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_NE(again.out.find("(attempt 1)"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find(expected), std::string::npos) << again.err;
    // The earlier receipt had the same status and text. Only the attempt number shows that this
    // answer belongs to the retry.
    ASSERT_TRUE(json::decode(readFile(workerDir() / (id + ".download.receipt.json")), receipt));
    EXPECT_EQ(receipt.Attempt, 1);
    // The retry file is a message to the worker and must be gone once the worker has acted on it.
    EXPECT_FALSE(fs::exists(workerDir() / (id + ".download.retry")));

    // Cancelling succeeds even though the attempt has already ended in a refusal. The file it
    // leaves names attempt 1, the one current after the retry.
    auto cancelled = get({"--cancel", id, "Office PC"});
    EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
    EXPECT_TRUE(fs::exists(workerDir() / (id + ".download.cancel.1")));
    EXPECT_FALSE(fs::exists(home_ / "Downloads" / "file.bin"));
    EXPECT_EQ(worker->stop(), 0) << worker->output();
}

// The whole road of a download that succeeds: the phone's request goes
// through the relay into the home, the worker (the test build, whose client
// reaches the loopback HTTPS server for "files.test") fetches the file, and
// the phone follows the receipt to "completed".
TEST_F(PhoneGet, FetchesAFileFromAnHttpsServerIntoTheHome) {
    auto ca = TestCA::create();
    ASSERT_TRUE(ca) << ca.error().text();
    // The certificate is valid for this one name, the same one the URL below uses, so the worker's
    // check of the host name can pass.
    auto cert = (*ca)->issue({"files.test"});
    ASSERT_TRUE(cert) << cert.error().text();
    // 5 << 20 is 5,242,880 bytes, or 5 MiB.
    std::string body(5 << 20, '\0');
    uint32_t x = 7;
    // Fills the body with the same varied bytes on every run. The multiplication wraps around in
    // 32 bits, which is well defined for unsigned numbers, and the top 8 bits of each state become
    // one byte. A lost, repeated or misplaced piece would then change the digest, which it might
    // not do in a body of zeros.
    for (char& c : body) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    // The handler holds body by reference. That works because body is declared before the server
    // and so is destroyed after it.
    auto server = TestHttpServer::start(
        [&body](const ReceivedRequest& r) {
            CannedResponse answer;
            // Any other path gets 404, so a finished download also shows that the path of the URL
            // arrived unchanged.
            if (r.target != "/pictures/holiday.tar") {
                answer.status = 404;
                return answer;
            }
            answer.headers = {{"Content-Type", "application/x-tar"}};
            answer.body = body;
            return answer;
        },
        *cert);
    ASSERT_TRUE(server) << server.error().text();

    auto workerEnv = env();
    // OpenSSL reads its trusted roots from the file named here. It is set in this worker's copy of
    // the environment only, so the phone and the other tests do not trust the test CA.
    workerEnv["SSL_CERT_FILE"] = (*ca)->certFile();
    // The URL below carries no port, so the worker is told which port the test server was given.
    auto worker = BackgroundProcess::start({FENN_TEST_WORKER, "--home", home_.string(), "--service",
                                            settings_.Service, "--device", settings_.DeviceID, "--token-file",
                                            tokenFile().string(), "--host", "files.test", "--port",
                                            std::to_string((*server)->port())},
                                           workerEnv, (base_ / "test-worker.out").string());
    ASSERT_TRUE(worker);

    auto fetched = get({"Office PC", "https://files.test/pictures/holiday.tar", "Downloads/holiday.tar"});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.out << fetched.err << worker->output();
    EXPECT_NE(fetched.out.find("completed"), std::string::npos) << fetched.out;
    // Exactly one request: the worker neither probed the link first nor fetched it twice.
    EXPECT_EQ((*server)->requestsReceived(), 1);
    ASSERT_TRUE(fs::exists(home_ / "Downloads" / "holiday.tar"));
    // Comparing digests keeps a failure message to two short strings instead of two bodies of 5
    // MiB.
    EXPECT_EQ(Sha256::hexOf(readFile(home_ / "Downloads" / "holiday.tar")), Sha256::hexOf(body));
    // Only the published file is left in the folder.
    int entries = 0;
    // Counts whatever is there, hidden names included, so a partial file left next to the result
    // would make it 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_ / "Downloads")) ++entries;
    EXPECT_EQ(entries, 1);
    tr::Receipt receipt;
    // If the phone announced no ID, the name built here matches no receipt and the assertion
    // fails.
    ASSERT_TRUE(json::decode(readFile(workerDir() / (announced(fetched.out) + ".download.receipt.json")), receipt));
    EXPECT_EQ(receipt.Status, "completed");
    EXPECT_EQ(worker->stop(), 0) << worker->output();
}

}  // namespace
}  // namespace fenn::test
