// A phone's SSH session end to end: a real sshd, fenn-service, the
// companion registered with `setup` and kept online by `run`, and fenn-phone
// as the ProxyCommand of the real OpenSSH client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "e2e/process.hpp"
#include "phone/service_process.hpp"
#include "support/sshd_runner.hpp"

namespace fs = std::filesystem;

namespace fenn::test {
namespace {

// Each test gets a folder, sshd, service and pairing of its own, so one may break its setup, as
// the last test does by ending its sshd, without disturbing the others.
class SshRoad : public ::testing::Test {
protected:
    // The order is fixed by what each step needs: the setup key comes from the service's data
    // folder, `setup` takes that key, `run` needs the registration, and the phone needs the
    // pairing text. A failed ASSERT skips the test's body, but TearDown still runs.
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-road-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"home", "data", "config"}) fs::create_directories(base_ / d);

        auto sshd = SshdRunner::start();
        ASSERT_TRUE(sshd) << sshd.error().text();
        sshd_ = std::move(*sshd);
        auto service = ServiceProcess::start(FENN_SERVICE, {"serve", "--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);

        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        // The key goes in on standard input just as `setup-key` printed it.
        auto setup = runProcess({FENN_COMPANION, "setup", "--service", service_->url(), "--port",
                                 std::to_string(sshd_->port()), "--name", "relay-pc", "--user", sshd_->user()},
                                key.out, env());
        ASSERT_EQ(setup.exitCode, 0) << setup.err;

        run_ = BackgroundProcess::start({FENN_COMPANION, "run"}, env(), (base_ / "run.out").string());
        ASSERT_TRUE(run_);
        // Sessions pass through this running companion, so nothing goes on until it is online.
        ASSERT_TRUE(run_->waitFor("Connected\n")) << run_->output();

        auto pair = runProcess({FENN_COMPANION, "pair", "--no-wait"}, "", env());
        ASSERT_EQ(pair.exitCode, 0) << pair.err;
        const auto at = pair.out.find("fenn://pair#");
        ASSERT_NE(at, std::string::npos);
        // Takes the pairing text up to the end of its line. Without a newline the count is npos -
        // at, which substr cuts to what is left.
        const std::string text = pair.out.substr(at, pair.out.find('\n', at) - at);
        ASSERT_EQ(phone({"pair", text}).exitCode, 0);
        // The keys are filed under the name relay-pc, the same host name that target() gives to
        // ssh, so that strict checking finds them.
        auto known = phone({"known-hosts", "relay-pc", "--host", "relay-pc", "--out", knownHosts()});
        ASSERT_EQ(known.exitCode, 0) << known.err;
        fs::copy_file(sshd_->clientKeyPath(), clientKey());
        user_ = sshd_->user();
    }

    // The companion stops first, while the service it is connected to still runs; the folder goes
    // last, since the programs keep their files in it. run_ is null when SetUp failed early.
    void TearDown() override {
        if (run_) {
            // SIGTERM ends the run cleanly and promptly.
            EXPECT_EQ(run_->stop(), 0) << run_->output();
        }
        run_.reset();
        service_.reset();
        sshd_.reset();
        fs::remove_all(base_);
    }

    // Moves the home and XDG folders below base_, so that the programs do not pick up the settings
    // of whoever runs the test.
    std::map<std::string, std::string> env() const {
        return {{"HOME", (base_ / "home").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()},
                {"XDG_CONFIG_HOME", (base_ / "config").string()}};
    }
    // The profile goes before the subcommand: phone({"pair", text}) runs fenn-phone --profile
    // <base>/phone pair <text>.
    ProcessResult phone(std::vector<std::string> args) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "phone").string()});
        return runProcess(args, "", env());
    }
    std::string knownHosts() const { return (base_ / "known_hosts").string(); }
    // ssh hands ProxyCommand to a shell as one string, so the paths in it must hold no blanks.
    std::vector<std::string> sshOptions() const {
        const std::string proxy = std::string(FENN_PHONE) + " --profile " + (base_ / "phone").string() +
                                  " ssh-proxy relay-pc";
        // OpenSSH finds the user's folder through the account, not HOME, so the user's own files
        // are shut out by option. BatchMode fails instead of asking for a password, and strict
        // checking refuses a host key that the known-hosts file lacks.
        return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ProxyCommand=" + proxy, "-o",
                "UserKnownHostsFile=" + knownHosts(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                "StrictHostKeyChecking=yes", "-i", clientKey()};
    }
    // The sshd's client key, kept beside the test's files so that it
    // outlives the sshd.
    std::string clientKey() const { return (base_ / "client_ed25519").string(); }
    // Called from several threads at once by the test with eight sessions, so it must not change
    // the fixture.
    ProcessResult ssh(const std::vector<std::string>& extra, const std::string& input = "") {
        std::vector<std::string> args{"/usr/bin/ssh"};
        for (auto& o : sshOptions()) args.push_back(o);
        for (auto& e : extra) args.push_back(e);
        return runProcess(args, input, env(), 120);
    }
    std::string target() const { return user_ + "@relay-pc"; }

    fs::path base_;
    // Kept apart from sshd_ because target() is still needed after the sshd is gone.
    std::string user_;
    std::unique_ptr<SshdRunner> sshd_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<BackgroundProcess> run_;
};

// sha256sum prints the digest as 64 hex digits ahead of the file name.
std::string sha256Of(const std::string& path) {
    auto r = runProcess({"/usr/bin/sha256sum", path}, "", {});
    return r.out.substr(0, 64);
}

TEST_F(SshRoad, CommandAndInteractiveShell) {
    // The sum is worked out by the shell at the far end, so 42 shows that the command ran there
    // and was not merely echoed.
    auto cmd = ssh({target(), "echo relayed-$((40+2))"});
    EXPECT_EQ(cmd.exitCode, 0) << cmd.err;
    EXPECT_EQ(cmd.out, "relayed-42\n") << cmd.err;

    // A shell on a pseudo-terminal, typed into.
    auto shell = ssh({"-tt", target()}, "echo pty-$((6*7)); tty; exit\n");
    EXPECT_EQ(shell.exitCode, 0) << shell.err;
    // The terminal echoes the typed line as well, but with $((6*7)) unexpanded, so pty-42 comes
    // from the shell. Prompt and echo are mixed in, hence a search and not a comparison.
    EXPECT_NE(shell.out.find("pty-42"), std::string::npos) << shell.out;
    EXPECT_NE(shell.out.find("/dev/pts/"), std::string::npos) << shell.out;
    // The run's first lines, each after its time.
    const std::string out = run_->output();
    const auto connecting = out.find(" Connecting\u2026\n"), connected = out.find(" Connected\n");
    EXPECT_NE(connecting, std::string::npos) << out;
    EXPECT_NE(connected, std::string::npos) << out;
    EXPECT_LT(connecting, connected) << out;
}

TEST_F(SshRoad, ScpOfAHundredMebibytesKeepsItsDigest) {
    const std::string source = (base_ / "source.bin").string();
    {
        // The fixed seed gives the same bytes at each run. The scope closes the stream, so the
        // file is fully written before its size is checked.
        std::mt19937_64 rng(42);
        std::ofstream out(source, std::ios::binary);
        std::vector<uint64_t> block(1 << 16);
        // A block is 65536 words of 8 bytes, 512 KiB, so 100 MiB takes 200 rounds.
        for (int i = 0; i < 100 * 1024 * 1024 / static_cast<int>(block.size() * 8); ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    ASSERT_EQ(fs::file_size(source), 100u * 1024 * 1024);
    const std::string dest = (base_ / "dest.bin").string();
    std::vector<std::string> args{"/usr/bin/scp"};
    for (auto& o : sshOptions()) args.push_back(o);
    args.push_back(source);
    // The far end is this same machine, so the copy can be hashed here by its absolute path.
    args.push_back(target() + ":" + dest);
    auto scp = runProcess(args, "", env(), 300);
    ASSERT_EQ(scp.exitCode, 0) << scp.err;
    EXPECT_EQ(sha256Of(dest), sha256Of(source));
}

// The one-second sleep makes the sessions overlap. std::launch::async matters too: a deferred task
// would only start at get(), and the sessions would run one after another.
TEST_F(SshRoad, EightSessionsAtOnce) {
    std::vector<std::future<ProcessResult>> sessions;
    for (int i = 0; i < 8; ++i)
        sessions.push_back(std::async(std::launch::async, [this, i] {
            return ssh({target(), "sleep 1; echo session-" + std::to_string(i)});
        }));
    for (int i = 0; i < 8; ++i) {
        auto r = sessions[static_cast<size_t>(i)].get();
        EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out, "session-" + std::to_string(i) + "\n");
    }
}

// When the PC's SSH server is down, both sides say so with what to do: the
// companion's run names the check to run, the phone the computer that did
// not take the session.
TEST_F(SshRoad, AMissingSshServerIsToldOnBothSidesWithTheNextStep) {
    // Read now, since sshd_ is null after the reset.
    const std::string port = std::to_string(sshd_->port());
    sshd_.reset();
    auto refused = ssh({target(), "true"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("The computer did not answer\nFenn on that computer did not take the session: if it "
                               "runs there and says Connected, check its SSH server with fenn-companion check-ssh."),
              std::string::npos)
        << refused.err;
    // The companion writes its output independently of when ssh ends, so its line is waited for
    // instead of checked at once.
    ASSERT_TRUE(run_->waitFor("fenn-companion check-ssh --port " + port)) << run_->output();
    const std::string out = run_->output();
    EXPECT_NE(out.find(") failed: connecting to the SSH server: Connection refused\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" This PC's SSH server did not answer on port " + port +
                       ": check it with fenn-companion check-ssh --port " + port + "\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace fenn::test
