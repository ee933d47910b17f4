// fenn-phone and fenn-service run as the real programs, with the companion's
// command line and a real OpenSSH server on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../e2e/process.hpp"
#include "host/ssh_probe.hpp"
#include "remote/client.hpp"
#include "phone_fixture.hpp"
#include "service_process.hpp"
#include "support/sshd_suite.hpp"
#include "support/test_computer.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace fenn::test {
namespace {

// Each test gets its own temporary directory and its own running service, and drives the companion
// and the phone as child processes that keep their state in that directory. Because the state is
// on disk, calls within a test build on each other: a pairing made by one phone call is there for
// the next. sshd_ is not declared here and comes from the suite base.
class PhoneCli : public SshdSuite<PhoneCli> {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/fenn-phone-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"home", "data", "config", "profile"}) fs::create_directories(base_ / d);
        auto service = ServiceProcess::start(FENN_SERVICE, {"--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        // The key is asked for with the same --data directory the running service was given; a
        // different directory would not be the state that service works on.
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        setupKey_ = remote::trimSpace(key.out);
    }
    // service_ is still null when SetUp stopped early, hence the check. The service is stopped
    // before the directory is removed because its data lies inside it, and a nonzero exit status
    // fails the test.
    void TearDown() override {
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
        fs::remove_all(base_);
    }

    // Points home, data, config and runtime directories into base_, so the programs neither read
    // nor change the settings of the user running the tests. NO_PROXY keeps loopback requests away
    // from a proxy set on the machine.
    std::map<std::string, std::string> env() const {
        return {{"HOME", (base_ / "home").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()},
                {"XDG_CONFIG_HOME", (base_ / "config").string()},
                {"XDG_RUNTIME_DIR", (base_ / "home").string()},
                {"NO_PROXY", "*"}};
    }
    ProcessResult companion(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), FENN_COMPANION);
        return runProcess(args, input, env());
    }
    ProcessResult phone(std::vector<std::string> args) {
        // --profile has to stand before the subcommand, so all three strings go in front of the
        // arguments given by the test.
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "profile").string()});
        return runProcess(args, "", env());
    }

    // A computer registered with the companion's Client, and the pairing
    // text of a fresh invitation for it.
    std::pair<remote::Settings, std::string> registerDirectly(const std::string& name, const std::string& fingerprint) {
        remote::ClientOptions options;
        // This client runs inside the test process, where the NO_PROXY from env() does not apply,
        // so the proxy is cleared in its options instead.
        options.http.proxy = std::nullopt;
        auto client = remote::Client::New(service_->url(), options);
        // The checks here are EXPECT_ because gtest's ASSERT_ macros return without a value and so
        // cannot be used in a function that returns one.
        EXPECT_TRUE(client);
        remote::Settings settings;
        settings.Name = name;
        settings.Username = sshd_->user();
        settings.Port = sshd_->port();
        // Taken from the caller and not probed, so that a test can also register a computer under
        // a key its sshd does not have.
        settings.Fingerprint = fingerprint;
        auto enrolled = runSync((*client)->Enroll(Context(), setupKey_, settings));
        EXPECT_TRUE(enrolled) << enrolled.error().text();
        auto invitation = runSync((*client)->Invite(Context(), *enrolled));
        EXPECT_TRUE(invitation) << invitation.error().text();
        auto code = remote::Code(*invitation);
        EXPECT_TRUE(code);
        (*client)->Close();
        // Returns the enrolled settings, not the local ones: they carry the DeviceID and HostToken
        // that TestComputer::start needs.
        return {*enrolled, *code};
    }

    fs::path base_;
    std::unique_ptr<ServiceProcess> service_;
    std::string setupKey_;
};

TEST_F(PhoneCli, PairsWithTheCompanionsTextListsAndForgetsARevokedComputer) {
    const fs::path keyFile = base_ / "setup-key.txt";
    std::ofstream(keyFile) << setupKey_ << "\n";
    auto setup = companion({"setup", "--service", service_->url(), "--port", std::to_string(sshd_->port()),
                            "--key-file", keyFile.string(), "--name", "Test PC"});
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;

    auto pairing = companion({"pair", "--no-wait"});
    ASSERT_EQ(pairing.exitCode, 0) << pairing.err;
    const size_t at = pairing.out.find("fenn://pair#");
    ASSERT_NE(at, std::string::npos) << pairing.out;
    // Takes the text from its scheme up to the end of that line, leaving out whatever else the
    // companion prints around it.
    const std::string text = pairing.out.substr(at, pairing.out.find('\n', at) - at);

    // Bad texts are refused and change nothing.
    for (const std::string& bad : {std::string("fenn://pair#"), text.substr(0, text.size() - 4),
                                   "https://example.invalid/" + text, text + "=="}) {
        auto refused = phone({"pair", bad});
        // The four texts have no content, lack their last four characters, have something before
        // the scheme, or have padding added. They share one message, and the good text must still
        // pair afterwards, so a refusal may not use up the invitation.
        EXPECT_EQ(refused.exitCode, 1) << bad;
        EXPECT_EQ(refused.err, "Invalid or expired pairing invitation\n") << bad;
    }
    EXPECT_FALSE(fs::exists(base_ / "profile" / "profile.json"));

    auto paired = phone({"pair", text});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_NE(paired.out.find("Paired with \"Test PC\""), std::string::npos) << paired.out;
    // The same text cannot pair twice.
    auto reused = phone({"pair", text});
    EXPECT_EQ(reused.exitCode, 1);
    // Here the text itself is well formed, so the refusal is the service's 403 and not the message
    // for a bad text.
    EXPECT_EQ(reused.err, "Pairing failed: Connection service returned 403\n");

    // The phone token lives only in the 0600 profile, never on the screen.
    const fs::path profile = base_ / "profile" / "profile.json";
    struct stat st;
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string stored = readFile(profile);
    const size_t tokenAt = stored.find("\"phoneToken\":\"");
    ASSERT_NE(tokenAt, std::string::npos);
    // The marker \"phoneToken\":\" is 14 characters long, so the token starts at tokenAt + 14. Its
    // 43 characters are then searched for in what the phone printed.
    const std::string token = stored.substr(tokenAt + 14, 43);
    EXPECT_EQ(paired.out.find(token), std::string::npos);
    EXPECT_EQ(paired.err.find(token), std::string::npos);
    // The profile must hold the same fingerprint that probing the sshd directly gives, although
    // the phone was handed nothing but the pairing text.
    EXPECT_NE(stored.find(host::fingerprint(sshd_->port()).value_or("?")), std::string::npos);

    auto listed = phone({"computers"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // Under a heading, in columns.
    EXPECT_EQ(listed.out.rfind("NAME     DEVICE ID", 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find("\nTest PC  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  " + sshd_->user() + " "), std::string::npos) << listed.out;
    // Offline is expected: this test registers the computer but starts no TestComputer for it.
    EXPECT_NE(listed.out.find("  offline  " + service_->url() + "\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(token), std::string::npos);

    auto phones = companion({"phones"});
    ASSERT_EQ(phones.exitCode, 0) << phones.err;
    const size_t idAt = phones.out.find("Pairing ID: ");
    ASSERT_NE(idAt, std::string::npos) << phones.out;
    // \"Pairing ID: \" is 12 characters and a UUID in text form is 36.
    const std::string pairingID = phones.out.substr(idAt + 12, 36);
    EXPECT_NE(phones.out.find("fenn-phone"), std::string::npos) << phones.out;

    auto revoked = companion({"revoke", pairingID});
    ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
    auto after = phone({"computers"});
    ASSERT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "No paired computers.\n");
    // The entry must be gone from the stored profile too, not merely left out of the list.
    EXPECT_EQ(readFile(profile).find("Test PC"), std::string::npos);
}

TEST_F(PhoneCli, KnownHostsAndSshThroughTheRelay) {
    const std::string fingerprint = host::fingerprint(sshd_->port()).value_or("");
    ASSERT_FALSE(fingerprint.empty());
    auto [computer, text] = registerDirectly("Relay PC", fingerprint);
    ASSERT_EQ(phone({"pair", text}).exitCode, 0);

    // Offline computer: a clear error, and where to look.
    auto offline = phone({"known-hosts", "Relay PC"});
    EXPECT_EQ(offline.exitCode, 1);
    EXPECT_EQ(offline.err,
              "The computer is not connected to the service\n"
              "Is Fenn running on that computer and online? Start it there (the window, or fenn-companion run) and "
              "wait until it says Connected.\n");

    // Has to stay in scope until the ssh run below is over, since it is what keeps the computer
    // online.
    auto started = TestComputer::start(service_->url(), computer.DeviceID, computer.HostToken, sshd_->port());
    ASSERT_TRUE(started) << started.error().text();
    const fs::path knownHosts = base_ / "known_hosts";
    // The name is given in lower case although it was registered as \"Relay PC\", so matching must
    // ignore case. --host sets the name the written line starts with.
    auto scanned = phone({"known-hosts", "relay pc", "--host", "relay-pc", "--out", knownHosts.string()});
    ASSERT_EQ(scanned.exitCode, 0) << scanned.err;
    const std::string line = readFile(knownHosts);
    const std::string hostKey = readFile(sshd_->hostKeyPath() + ".pub");
    ASSERT_TRUE(line.starts_with("relay-pc ssh-ed25519 AAAA")) << line;
    // The same key as the server's own public key file.
    EXPECT_NE(hostKey.find(line.substr(9, line.size() - 10)), std::string::npos) << line << hostKey;

    // Real ssh, with fenn-phone as its ProxyCommand and the line above as
    // its only known host.
    const std::string proxy = std::string(FENN_PHONE) + " --profile " + (base_ / "profile").string() + " ssh-proxy " +
                              computer.DeviceID;
    // The name fenn-relay is never resolved, as the ProxyCommand makes the connection;
    // HostKeyAlias makes ssh look up relay-pc, the name given to --host. BatchMode turns a prompt
    // into a failure, and strict checking refuses a key missing from the file. The remote shell
    // computes 40+2, so relayed-42 shows that the command really ran there.
    auto ssh = runProcess({"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ProxyCommand=" + proxy,
                           "-o", "UserKnownHostsFile=" + knownHosts.string(), "-o", "GlobalKnownHostsFile=/dev/null",
                           "-o", "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=relay-pc", "-i",
                           sshd_->clientKeyPath(), "-l", sshd_->user(), "fenn-relay", "echo relayed-$((40+2))"},
                          "", env());
    EXPECT_EQ(ssh.exitCode, 0) << ssh.err;
    EXPECT_EQ(ssh.out, "relayed-42\n") << ssh.err;

    // A computer pinned to another key: nothing is written.
    auto [impostor, impostorText] = registerDirectly("Impostor", "SHA256:" + std::string(43, 'B'));
    ASSERT_EQ(phone({"pair", impostorText}).exitCode, 0);
    auto other = TestComputer::start(service_->url(), impostor.DeviceID, impostor.HostToken, sshd_->port());
    ASSERT_TRUE(other) << other.error().text();
    auto mismatch = phone({"known-hosts", "Impostor", "--out", knownHosts.string()});
    EXPECT_EQ(mismatch.exitCode, 1);
    EXPECT_NE(mismatch.err.find("does not match the pinned fingerprint"), std::string::npos) << mismatch.err;
    // The failed call was given the same output file as the good one, so its old content must
    // survive.
    EXPECT_EQ(readFile(knownHosts), line);
}

}  // namespace
}  // namespace fenn::test
