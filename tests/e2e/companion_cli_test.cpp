// The companion's subcommands, run as the real program against a loopback
// service and a real OpenSSH server, with private data and config homes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "process.hpp"
#include "support/http_server.hpp"
#include "support/sshd_suite.hpp"

namespace fs = std::filesystem;

namespace fenn::test {
namespace {

// Each test starts the companion as a child process and judges it by exit code, output, files left
// behind and the requests it sent. answer() plays the connection service inside the test process,
// and its flags registered_ and paired_ carry the effect of one command over to the next. run()
// gives its commands the same private directories under base_, so the registration that setup
// saves is the one that pair, phones, revoke and remove find later. The order of commands within a
// test therefore matters, and count() shows whether a command reached the service at all.
const std::string kSetupKey = "setupKEY_setupKEY_setupKEY_setupKEY_setup-1";
// Differs from the setup key so that mixing up the two credentials shows: answer() takes the setup
// key for registering a device and this token for the other routes, with 401 for anything else.
const std::string kHostToken = "hostTOKEN_hostTOKEN_hostTOKEN_hostTOKEN_h-2";
// The fake service hands this id out at registration and builds its device paths from it, so later
// requests match only if the companion kept the id from that response.
const std::string kDevice = "5d2c0a4e-8b1f-4c3a-9e7d-1f2a3b4c5d6e";
const std::string kPeer = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kInvitation = "invitTOKEN_invitTOKEN_invitTOKEN_invitTOK-3";

class CompanionCli : public SshdSuite<CompanionCli> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-cli-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, which is why tmpl is a writable
        // array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"home", "data", "config"}) fs::create_directories(base_ / d);
        // The handler keeps a raw `this`, so it may run only while the fixture's mutex and flags
        // exist.
        auto server = TestHttpServer::start([this](const ReceivedRequest& r) { return answer(r); });
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Routes are tried in order: registration with the setup key, then the host token check that
    // guards the rest, then the device routes, and 404 for what is left. The lock covers the whole
    // answer, so a request sees and changes the flags as one step.
    CannedResponse answer(const ReceivedRequest& r) {
        std::lock_guard lock(mutex_);
        const std::string key = r.method + " " + r.target;
        const std::string auth = r.header("Authorization");
        const std::string device = "/v1/devices/" + kDevice;
        auto json = [](std::string body, int status = 200) {
            return CannedResponse{.status = status, .headers = {{"Content-Type", "application/json"}},
                                  .body = std::move(body)};
        };
        if (key == "POST /v1/devices") {
            // The key is checked before registered_ is set, so a refused setup leaves the fake
            // service without a device.
            if (auth != "Bearer " + kSetupKey) return json("{}", 401);
            registered_ = true;
            return json(R"({"deviceID":")" + kDevice + R"(","hostToken":")" + kHostToken + "\"}", 201);
        }
        // A correct host token also needs a live registration: once the device is deleted, the
        // same token gets 401 again.
        if (auth != "Bearer " + kHostToken || !registered_) return json("{}", 401);
        // The expiry is in milliseconds since the epoch: now plus 300000, which is five minutes.
        if (key == "POST " + device + "/invitations")
            return json(R"({"invitation":")" + kInvitation + R"(","expiresAt":)" +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count() +
                                       300000) +
                        "}");
        if (key == "GET " + device + "/peers")
            // The second phone's texts try to erase and forge lines.
            return json(paired_ ? R"({"peers":[{"id":")" + kPeer + R"(","name":"Alice's phone","activeSessions":0},)" +
                                      R"({"id":"b1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","name":"\u001b[1A\u001b[2K\rEve\nPairing ID: )" +
                                      kPeer + R"(","platform":"iOS\u202e","appVersion":"\u009b2J"}]})"
                                : R"({"peers":[]})");
        // paired_ is part of the condition, so a second revoke of the same phone falls through to
        // 404. Clearing it empties the whole peer list, the second phone included.
        if (key == "DELETE " + device + "/peers/" + kPeer && paired_) {
            paired_ = false;
            return CannedResponse{.status = 204};
        }
        if (key == "DELETE " + device) {
            registered_ = false;
            return CannedResponse{.status = 204};
        }
        return json("{}", 404);
    }

    // args is taken by value because the program's path is inserted in front. COLUMNS sets the
    // terminal width the companion is told about, since its output is captured and not shown on a
    // terminal.
    ProcessResult run(std::vector<std::string> args, const std::string& input = "", std::string columns = "80") {
        args.insert(args.begin(), FENN_COMPANION);
        return runProcess(args, input,
                          {{"HOME", (base_ / "home").string()},
                           {"XDG_DATA_HOME", (base_ / "data").string()},
                           {"XDG_CONFIG_HOME", (base_ / "config").string()},
                           {"COLUMNS", columns}});
    }
    std::string service() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    std::string sshPort() const { return std::to_string(sshd_->port()); }
    fs::path registration() const { return base_ / "data" / "Fenn Companion" / "registration.bin"; }
    // Compares method and target exactly and adds 1 for each match. Refused requests count too: a
    // registration answered with 401 is still one POST.
    int count(const std::string& methodAndTarget) const {
        int n = 0;
        for (const auto& r : server_->requests()) n += (r.method + " " + r.target) == methodAndTarget;
        return n;
    }

    fs::path base_;
    // Guards registered_ and paired_ within answer().
    std::mutex mutex_;
    bool registered_ = false;
    // Starts true so that phones has something to list without a real phone completing a pairing.
    bool paired_ = true;
    // Declared last, so it is destroyed first, while the mutex and flags its handler uses are
    // still there.
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(CompanionCli, CheckSsh) {
    // The spaces around the port must be trimmed before it is parsed.
    auto ok = run({"check-ssh", "--port", " " + sshPort() + " "});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("SSH is available. Connect this PC, then scan the QR code."), std::string::npos);

    // 0 and 65536 lie just outside the range; the others are a sign, an empty value and trailing
    // text, which a lenient number parser might let through.
    for (const std::string bad : {"0", "65536", "-1", "+22", "", "22a"}) {
        auto r = run({"check-ssh", "--port", bad});
        EXPECT_EQ(r.exitCode, 1) << bad;
        EXPECT_EQ(r.err, "Enter an SSH port between 1 and 65535\n") << bad;
    }
    // A port where nothing listens: the OpenSSH set-up message.
    auto closed = run({"check-ssh", "--port", "1"});
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_NE(closed.out.find("SSH unavailable \u2014 open Setup help, then check again."), std::string::npos);
    EXPECT_FALSE(closed.err.empty());

    // Wrong usage exits with 2, while a well-formed command that fails exits with 1.
    EXPECT_EQ(run({"check-ssh", "--bogus"}).exitCode, 2);
    EXPECT_EQ(run({"frobnicate"}).exitCode, 2);
    // Without a command it is the desktop application, which needs a display.
    auto windowless = runProcess({FENN_COMPANION}, "",
                                 {{"HOME", (base_ / "home").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                  {"XDG_RUNTIME_DIR", (base_ / "home").string()}});
    // Both display variables are blank and the runtime directory is the private home, so the
    // desktop session of whoever runs the tests cannot be picked up.
    EXPECT_EQ(windowless.exitCode, 1);
    EXPECT_NE(windowless.err.find("no display"), std::string::npos) << windowless.err;
}

TEST_F(CompanionCli, SetupPairPhonesRevokeStartupRemove) {
    // The key comes from standard input and is never echoed.
    auto setup = run({"setup", "--service", service(), "--port", sshPort(), "--name", "  Desk PC  ", "--user", "alice"},
                     "  " + kSetupKey + "\n");
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    EXPECT_NE(setup.out.find("Checking SSH\u2026"), std::string::npos);
    EXPECT_EQ(setup.out.find(kSetupKey), std::string::npos);
    EXPECT_EQ(setup.err.find(kSetupKey), std::string::npos);
    ASSERT_TRUE(fs::exists(registration()));
    struct stat st;
    ASSERT_EQ(::stat(registration().c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The host token is not stored in the clear.
    std::ifstream in(registration(), std::ios::binary);
    const std::string blob(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(blob.find(kHostToken), std::string::npos);
    // The name is searched for without the spaces it was typed with. It is no secret, but its
    // absence shows that more than the token is kept unreadable.
    EXPECT_EQ(blob.find("Desk PC"), std::string::npos);

    auto again = run({"setup", "--service", service(), "--key", kSetupKey});
    EXPECT_EQ(again.exitCode, 1);
    // The second setup must fail before it contacts the service, so the count stays at the one
    // POST of the first.
    EXPECT_EQ(count("POST /v1/devices"), 1);

    auto pair = run({"pair", "--no-wait"});
    ASSERT_EQ(pair.exitCode, 0) << pair.err;
    EXPECT_NE(pair.out.find("fenn://pair#"), std::string::npos);
    EXPECT_NE(pair.out.find("\u2580"), std::string::npos);  // the QR code
    EXPECT_EQ(pair.out.find('\x1b'), std::string::npos) << "escape codes into a pipe";
    // Too narrow a terminal for any picture: the pairing text alone.
    auto narrow = run({"pair", "--no-wait"}, "", "60");
    ASSERT_EQ(narrow.exitCode, 0) << narrow.err;
    EXPECT_NE(narrow.out.find("this terminal has 60"), std::string::npos) << narrow.out;
    EXPECT_EQ(narrow.out.find("\u2580"), std::string::npos);
    EXPECT_NE(narrow.out.find("fenn://pair#"), std::string::npos);
    EXPECT_NE(pair.out.find("On your phone: + \u2192 Scan QR code."), std::string::npos);
    // The prefix matches 4:50 to 4:59, so up to ten seconds of the five minutes may pass before
    // the text is printed.
    EXPECT_NE(pair.out.find("Expires in 4:5"), std::string::npos);
    EXPECT_EQ(pair.out.find(kHostToken), std::string::npos);

    auto phones = run({"phones"});
    ASSERT_EQ(phones.exitCode, 0) << phones.err;
    EXPECT_NE(phones.out.find("Alice's phone\nPairing ID: " + kPeer), std::string::npos);
    EXPECT_NE(phones.out.find("Paired \u00b7 no active connections"), std::string::npos);
    // Control characters come out as visible text. The line feed in the name becomes \x0A, so the
    // forged "Pairing ID" stays within the name's line and cannot pass for a line of its own.
    EXPECT_NE(phones.out.find("\\x1B[1A\\x1B[2K\\x0DEve\\x0APairing ID: " + kPeer), std::string::npos) << phones.out;
    EXPECT_NE(phones.out.find("iOS\\u202E"), std::string::npos) << phones.out;
    // Line feeds are left out of this search because the listing itself uses them.
    EXPECT_EQ(phones.out.find_first_of("\x1b\r"), std::string::npos);
    EXPECT_EQ(phones.out.find("\u202e"), std::string::npos);
    EXPECT_EQ(phones.out.find("\u009b"), std::string::npos);

    auto badRevoke = run({"revoke", "not-an-id"});
    EXPECT_EQ(badRevoke.exitCode, 1);
    EXPECT_EQ(badRevoke.err, "Choose a paired phone\n");
    EXPECT_EQ(run({"revoke", kPeer}).exitCode, 0);
    auto none = run({"phones"});
    EXPECT_NE(none.out.find("No paired phones."), std::string::npos);
    EXPECT_EQ(run({"revoke", kPeer}).exitCode, 1);  // the service no longer knows it

    EXPECT_EQ(run({"startup", "on"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(base_ / "config" / "autostart" / "Fenn.desktop"));
    EXPECT_EQ(run({"startup", "status"}).out, "on\n");

    auto unconfirmed = run({"remove"});
    EXPECT_EQ(unconfirmed.exitCode, 2);
    // Without --yes nothing may be sent, so the registration is still there for the confirmed
    // removal below.
    EXPECT_EQ(count("DELETE /v1/devices/" + kDevice), 0);
    auto removed = run({"remove", "--yes"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "Computer removed\n");
    EXPECT_FALSE(fs::exists(registration()));
    // Removing the computer also turns off the startup entry that was switched on above.
    EXPECT_EQ(run({"startup", "status"}).out, "off\n");
    auto notConnected = run({"phones"});
    EXPECT_EQ(notConnected.exitCode, 1);
}

TEST_F(CompanionCli, SetupErrorsLeaveNothingBehind) {
    // 43 characters, as long as kSetupKey, so the key passes the companion's own check and the
    // refusal comes from the service.
    auto wrongKey = run({"setup", "--service", service(), "--port", sshPort(), "--key-file", "/dev/stdin"},
                        std::string(43, 'x'));
    EXPECT_EQ(wrongKey.exitCode, 1);
    // The service's refusal as the window shows it, then what to do.
    EXPECT_EQ(wrongKey.err,
              "Connection service returned 401\n"
              "The service refused this setup key: check it, or get a new one from the connection service "
              "(fenn-service setup-key --data DIR makes one for a fenn-service).\n");
    EXPECT_FALSE(fs::exists(registration()));

    auto shortKey = run({"setup", "--service", service(), "--port", sshPort(), "--key", "short"});
    EXPECT_EQ(shortKey.err, "Invalid setup or connection key\n");
    // Plain HTTP is accepted for the loopback address that service() returns, but not for another
    // host.
    auto plainHttp = run({"setup", "--service", "http://192.168.1.2", "--port", sshPort(), "--key", kSetupKey});
    EXPECT_EQ(plainHttp.err, "The connection service requires HTTPS\n");
    // The SSH check comes before registration, so a failing port leaves no device on the service.
    auto noSsh = run({"setup", "--service", service(), "--port", "1", "--key", kSetupKey});
    EXPECT_EQ(noSsh.exitCode, 1);
    EXPECT_EQ(count("POST /v1/devices"), 1);  // only the wrong key reached the service

    // Saving fails (the data directory is a file): the fresh registration
    // is removed again and the user sees one plain sentence.
    fs::remove_all(base_ / "data");
    // With a file in its place, no directory can be created below this path, whatever rights the
    // test runs with. The temporary stream closes at the end of the statement.
    std::ofstream(base_ / "data") << "not a directory";
    auto unsaved = run({"setup", "--service", service(), "--port", sshPort(), "--key", kSetupKey});
    EXPECT_EQ(unsaved.exitCode, 1);
    EXPECT_EQ(unsaved.err, "Could not securely save this connection\n");
    // The service had already accepted this registration, so the companion must delete it with the
    // token it could not save.
    EXPECT_EQ(count("DELETE /v1/devices/" + kDevice), 1);
}

}  // namespace
}  // namespace fenn::test
