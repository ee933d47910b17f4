// A copy job's whole road: two computers, each a real sshd with a home of
// its own and the companion registered with `setup` and kept online by
// `run` (control channel, session relay and transfer worker), fenn-service
// between them, and `fenn-phone copy` planning over SSH through the relay,
// writing both job files and following both receipts to the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "e2e/process.hpp"
#include "phone/service_process.hpp"
#include "support/sshd_runner.hpp"

namespace fs = std::filesystem;

namespace fenn::test {
namespace {

struct Computer {
    std::string name;
    fs::path base;
    std::unique_ptr<SshdRunner> sshd;
    std::unique_ptr<BackgroundProcess> run;

    fs::path home() const { return base / "home"; }
    std::map<std::string, std::string> env() const {
        return {{"HOME", home().string()},
                {"XDG_DATA_HOME", (base / "data").string()},
                {"XDG_CONFIG_HOME", (base / "config").string()}};
    }
};

class CopyRoad : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-copy-road-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        auto service = ServiceProcess::start(FENN_SERVICE, {"serve", "--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;

        for (auto* c : {&source_, &destination_}) {
            c->name = c == &source_ ? "source-pc" : "destination-pc";
            c->base = base_ / c->name;
            for (auto d : {"home", "data", "config"}) fs::create_directories(c->base / d);
            auto sshd = SshdRunner::start("SetEnv HOME=" + c->home().string() + "\n");
            ASSERT_TRUE(sshd) << sshd.error().text();
            c->sshd = std::move(*sshd);
            auto setup = runProcess({FENN_COMPANION, "setup", "--service", service_->url(), "--port",
                                     std::to_string(c->sshd->port()), "--name", c->name, "--user", c->sshd->user()},
                                    key.out, c->env());
            ASSERT_EQ(setup.exitCode, 0) << setup.err;
            c->run = BackgroundProcess::start({FENN_COMPANION, "run"}, c->env(), (c->base / "run.out").string());
            ASSERT_TRUE(c->run);
            ASSERT_TRUE(c->run->waitFor("Connected\n")) << c->run->output();
            auto pair = runProcess({FENN_COMPANION, "pair", "--no-wait"}, "", c->env());
            ASSERT_EQ(pair.exitCode, 0) << pair.err;
            const auto at = pair.out.find("fenn://pair#");
            ASSERT_NE(at, std::string::npos);
            auto paired = phone({"pair", pair.out.substr(at, pair.out.find('\n', at) - at)});
            ASSERT_EQ(paired.exitCode, 0) << paired.err;
        }
    }

    void TearDown() override {
        for (auto* c : {&source_, &destination_}) {
            if (c->run) {
                EXPECT_EQ(c->run->stop(), 0) << c->run->output();
            }
            c->run.reset();
            c->sshd.reset();
        }
        service_.reset();
        fs::remove_all(base_);
    }

    ProcessResult phone(std::vector<std::string> args, int timeoutSeconds = 60) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "phone").string()});
        return runProcess(args, "", {{"HOME", (base_ / "phone-home").string()}}, timeoutSeconds);
    }

    static std::string sha256Of(const fs::path& path) {
        return runProcess({"/usr/bin/sha256sum", path.string()}, "", {}).out.substr(0, 64);
    }

    fs::path base_;
    std::unique_ptr<ServiceProcess> service_;
    Computer source_, destination_;
};

TEST_F(CopyRoad, AFolderCopiedFromOnePcToTheOtherArrivesWhole) {
    std::mt19937 gen(11);
    const fs::path album = source_.home() / "album";
    std::vector<std::pair<std::string, size_t>> files = {
        {"cover.jpg", 3 << 20}, {"notes/empty.txt", 0}, {"notes/day one.txt", 32769}, {"raw/a.bin", 1 << 20}};
    for (const auto& [name, size] : files) {
        fs::create_directories((album / name).parent_path());
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        std::ofstream(album / name, std::ios::binary) << bytes;
    }
    fs::create_directories(destination_.home() / "backup");

    auto copied = phone({"copy", "--identity", source_.sshd->clientKeyPath(), "--identity",
                         destination_.sshd->clientKeyPath(), "source-pc:album", "destination-pc:backup"},
                        180);
    ASSERT_EQ(copied.exitCode, 0) << copied.out << copied.err << source_.run->output()
                                  << destination_.run->output();
    for (const auto& [name, size] : files) {
        const fs::path arrived = destination_.home() / "backup" / "album" / name;
        ASSERT_TRUE(fs::exists(arrived)) << arrived;
        EXPECT_EQ(fs::file_size(arrived), size);
        EXPECT_EQ(sha256Of(arrived), sha256Of(album / name)) << name;
    }
}

// The phone browses the computer's folder through the worker's search
// feeds, over the same road, and sees a file appear while it watches.
TEST_F(CopyRoad, TheFolderListingFollowsAFileCreatedOnTheComputer) {
    fs::create_directories(source_.home() / "docs");
    std::ofstream(source_.home() / "docs" / "first.txt") << "one";
    const std::string key = source_.sshd->clientKeyPath();
    auto listed = phone({"ls", "--identity", key, "source-pc", "docs"}, 120);
    ASSERT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("first.txt"), std::string::npos) << listed.out;

    auto watching = BackgroundProcess::start(
        {FENN_PHONE, "--profile", (base_ / "phone").string(), "ls", "--watch", "--identity", key, "source-pc", "docs"},
        {{"HOME", (base_ / "phone-home").string()}}, (base_ / "watch.out").string());
    ASSERT_TRUE(watching);
    ASSERT_TRUE(watching->waitFor("first.txt", 60)) << watching->output();
    std::ofstream(source_.home() / "docs" / "second.txt") << "two";
    EXPECT_TRUE(watching->waitFor("second.txt", 60)) << watching->output();
    EXPECT_EQ(watching->stop(), 0) << watching->output();
}

}  // namespace
}  // namespace fenn::test
