// scripts/run for a second home beside a fenn-service that someone else
// started: it registers with a setup key from that service's data folder,
// or says what to pass when it cannot tell where that is, and Ctrl-C stops
// what it started and leaves the service running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/process.hpp"
#include "phone/service_process.hpp"

namespace fs = std::filesystem;

namespace fenn::test {
namespace {



// A loopback port that nothing listens on (now).
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-run-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ / "home");
    }
    void TearDown() override {
        if (run_) run_->signalGroup(SIGTERM);
        run_.reset();
        service_.reset();
        fs::remove_all(base_);
    }
    std::map<std::string, std::string> env(const std::string& listen) const {
        return {{"HOME", (base_ / "home").string()},
                {"XDG_DATA_HOME", (base_ / "home" / ".local" / "share").string()},
                {"XDG_CONFIG_HOME", (base_ / "home" / ".config").string()},
                {"FENN_BUILD_DIR", FENN_BUILD_DIR},
                {"FENN_SERVICE_LISTEN", listen},
                {"FENN_SERVICE_DATA", ""},
                {"FENN_SSH_PORT", std::to_string(freePort())},
                {"FENN_NAME", "second-pc"},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""}};
    }
    std::unique_ptr<BackgroundProcess> start(const std::string& listen) {
        return BackgroundProcess::start({std::string(FENN_SOURCE_DIR) + "/scripts/run", "--no-build"}, env(listen),
                                        (base_ / "run.out").string(), true);
    }

    fs::path base_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<BackgroundProcess> run_;
};

TEST_F(RunScript, ASecondHomeRegistersWithTheRunningServiceAndCtrlCLeavesItRunning) {
    // The first computer's service, started before and apart from the
    // script, with a data folder the script is not told of.
    const fs::path data = base_ / "first-service";
    auto service = ServiceProcess::start(FENN_SERVICE, {"serve", "--data", data.string()});
    ASSERT_TRUE(service) << service.error().text();
    service_ = std::move(*service);
    const std::string listen = service_->url().substr(std::string("http://").size());

    run_ = start(listen);
    ASSERT_TRUE(run_);
    ASSERT_TRUE(run_->waitFor(" Connected\n", 60)) << run_->output();
    const std::string out = run_->output();
    EXPECT_NE(out.find("A service already answers on " + listen), std::string::npos) << out;
    EXPECT_NE(out.find("Making a setup key in " + data.string() + ", the data folder of the service on " + listen),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Connected. This PC is registered as \"second-pc\""), std::string::npos) << out;
    // Its private sshd is this home's, not the service's.
    EXPECT_TRUE(fs::exists(base_ / "home" / ".local" / "share" / "fenn-run" / "sshd" / "sshd_config"));
    EXPECT_FALSE(fs::exists(data / "sshd"));

    const auto started = processesNaming((base_ / "home").string());
    EXPECT_GE(started.size(), 2u);  // the companion and the private sshd
    run_->signalGroup(SIGINT);
    const auto ended = run_->waitExit(60);
    ASSERT_TRUE(ended) << run_->output();
    EXPECT_EQ(*ended, 130) << run_->output();
    run_.reset();
    for (pid_t pid : started) {
        const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_TRUE(cmdline.empty()) << pid << " still runs: " << cmdline;
    }
    EXPECT_EQ(::kill(service_->pid(), 0), 0);
    EXPECT_EQ(service_->stop(), 0);
}

// Something answers that is no fenn-service of this account: nothing to
// take a key from, and the script says what to pass instead.
TEST_F(RunScript, AServiceWhoseDataFolderIsUnknownIsToldPlainly) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    run_ = start(listen);
    ASSERT_TRUE(run_);
    const auto ended = run_->waitExit(60);
    ::close(listener);
    ASSERT_TRUE(ended) << run_->output();
    EXPECT_EQ(*ended, 1);
    const std::string out = run_->output();
    EXPECT_NE(out.find("A service answers on " + listen + ", but scripts/run cannot tell where it keeps its\ndata"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  FENN_SERVICE_DATA=DIR scripts/run\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(base_ / "home" / ".local" / "share" / "Fenn Companion" / "registration.bin"));
    run_.reset();
    EXPECT_TRUE(processesNaming((base_ / "home").string()).empty());
}

}  // namespace
}  // namespace fenn::test
