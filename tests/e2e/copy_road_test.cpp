// A copy job's whole road: two computers, each a real sshd with a home of
// its own and the companion registered with `setup` and kept online by
// `run` (control channel, session relay and transfer worker), fenn-service
// between them, and `fenn-phone copy` planning over SSH through the relay,
// writing both job files and following both receipts to the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "core/digest.hpp"

#include "e2e/process.hpp"
#include "phone/service_process.hpp"
#include "support/sshd_runner.hpp"

namespace fs = std::filesystem;

namespace fenn::test {
namespace {

// Sets up two computers, a connection service and one phone profile on a single machine, then
// checks real files in the two private homes. For each computer, SetUp starts the SSH server,
// registers the companion, waits until it is online and pairs the phone with it; a failed step
// ends the test there. The tests then write into the source's home, drive the phone program
// through phone(), and compare what arrives in the destination's home or shows up in a listing.
// TearDown stops things in the reverse direction: companions, SSH servers, service, and last the
// files.
struct Computer {
    std::string name;
    fs::path base;
    std::unique_ptr<SshdRunner> sshd;
    std::unique_ptr<BackgroundProcess> run;

    fs::path home() const { return base / "home"; }
    // Setup, run and pair for one computer must all get these same paths, because the registration
    // that setup writes is found again through them.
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
        // The service starts first because both the setup key and the companions' registrations
        // depend on its data directory and address.
        auto service = ServiceProcess::start(FENN_SERVICE, {"serve", "--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;

        for (auto* c : {&source_, &destination_}) {
            c->name = c == &source_ ? "source-pc" : "destination-pc";
            c->base = base_ / c->name;
            for (auto d : {"home", "data", "config"}) fs::create_directories(c->base / d);
            // Sessions get the private folder as HOME instead of the account's real one. Relative
            // paths depend on this: "source-pc:album" is meant to be home()/album of that
            // computer.
            auto sshd = SshdRunner::start("SetEnv HOME=" + c->home().string() + "\n");
            ASSERT_TRUE(sshd) << sshd.error().text();
            c->sshd = std::move(*sshd);
            // The key goes in through standard input, and the same key registers both computers.
            auto setup = runProcess({FENN_COMPANION, "setup", "--service", service_->url(), "--port",
                                     std::to_string(c->sshd->port()), "--name", c->name, "--user", c->sshd->user()},
                                    key.out, c->env());
            ASSERT_EQ(setup.exitCode, 0) << setup.err;
            c->run = BackgroundProcess::start({FENN_COMPANION, "run"}, c->env(), (c->base / "run.out").string());
            ASSERT_TRUE(c->run);
            // Waiting here makes sure the computer is online before the phone is paired with it
            // and a test begins.
            ASSERT_TRUE(c->run->waitFor("Connected\n")) << c->run->output();
            auto pair = runProcess({FENN_COMPANION, "pair", "--no-wait"}, "", c->env());
            ASSERT_EQ(pair.exitCode, 0) << pair.err;
            const auto at = pair.out.find("fenn://pair#");
            ASSERT_NE(at, std::string::npos);
            auto paired = phone({"pair", pair.out.substr(at, pair.out.find('\n', at) - at)});
            ASSERT_EQ(paired.exitCode, 0) << paired.err;
        }
    }

    // Also runs after a SetUp that failed halfway, so a computer may have no companion yet. The
    // exit code is checked with EXPECT, which lets the rest of the cleanup go on after a failure.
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

    // Every call uses the same profile directory, which is how a copy knows the computers paired
    // in SetUp and a retry knows the copy made by an earlier call.
    ProcessResult phone(std::vector<std::string> args, int timeoutSeconds = 60) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "phone").string()});
        return runProcess(args, "", {{"HOME", (base_ / "phone-home").string()}}, timeoutSeconds);
    }

    // A file that cannot be opened reads as an empty string, so a missing copy shows up as a wrong
    // digest and not as an exception.
    static std::string readAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Uses the system's tool, so the check does not rest on the project's own digest code. The
    // first 64 characters are the hex digest; the file name follows. For a missing file the result
    // is empty.
    static std::string sha256Of(const fs::path& path) {
        return runProcess({"/usr/bin/sha256sum", path.string()}, "", {}).out.substr(0, 64);
    }

    fs::path base_;
    std::unique_ptr<ServiceProcess> service_;
    Computer source_, destination_;
};

TEST_F(CopyRoad, AFolderCopiedFromOnePcToTheOtherArrivesWhole) {
    // The fixed seed gives the same file contents on each run.
    std::mt19937 gen(11);
    const fs::path album = source_.home() / "album";
    // The sizes cover an empty file, one of 32769 bytes (32 KiB plus one, so it ends just past a
    // round boundary) and files of 1 and 3 MiB. The names add subfolders and a space.
    std::vector<std::pair<std::string, size_t>> files = {
        {"cover.jpg", 3 << 20}, {"notes/empty.txt", 0}, {"notes/day one.txt", 32769}, {"raw/a.bin", 1 << 20}};
    for (const auto& [name, size] : files) {
        fs::create_directories((album / name).parent_path());
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        std::ofstream(album / name, std::ios::binary) << bytes;
    }
    // The target folder exists beforehand, so the album is placed inside it, as backup/album.
    fs::create_directories(destination_.home() / "backup");

    auto copied = phone({"copy", "--identity", source_.sshd->clientKeyPath(), "--identity",
                         destination_.sshd->clientKeyPath(), "source-pc:album", "destination-pc:backup"},
                        180);
    ASSERT_EQ(copied.exitCode, 0) << copied.out << copied.err << source_.run->output()
                                  << destination_.run->output();
    for (const auto& [name, size] : files) {
        const fs::path arrived = destination_.home() / "backup" / "album" / name;
        // Must be an ASSERT: file_size below throws for a file that is not there.
        ASSERT_TRUE(fs::exists(arrived)) << arrived;
        EXPECT_EQ(fs::file_size(arrived), size);
        EXPECT_EQ(sha256Of(arrived), sha256Of(album / name)) << name;
    }
}

// A large folder: 25,000 small files in 50 folders and three of 4 MiB,
// planned into many jobs and copied through the relay by the two
// companions. The destination already holds one of its folders with one
// identical file, left alone, and another file under a name the copy
// needs, which the worker refuses; the summary lists it with its text,
// and once the name is cleared, a retry of the copy completes it.
TEST_F(CopyRoad, ALargeFolderArrivesInManyJobsAndItsOneFailedItemOnRetry) {
    std::mt19937 gen(20);
    const fs::path album = source_.home() / "album";
    // Digests by path relative to the album, taken while writing, so the contents need not be kept
    // or read again.
    std::map<std::string, std::string> digests;
    const auto make = [&](const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        std::ofstream(album / name, std::ios::binary) << bytes;
        digests[name] = Sha256::hexOf(bytes);
    };
    for (int d = 0; d < 50; ++d) {
        const std::string folder = (d < 10 ? "d0" : "d") + std::to_string(d);
        fs::create_directories(album / folder);
        // File numbers run on across folders: folder 7 starts at 7 * 500, so d07 holds f3500 to
        // f3999. Sizes range from 64 to 1087 bytes.
        for (int f = 0; f < 500; ++f) make(folder + "/f" + std::to_string(d * 500 + f), 64 + gen() % 1024);
    }
    for (int i = 0; i < 3; ++i) make("large-" + std::to_string(i) + ".bin", 4 << 20);
    const fs::path backup = destination_.home() / "backup";
    fs::create_directories(backup / "album" / "d07");
    // Three items now exist on both sides: album, album/d07 and this file. The source has 25003
    // files, 50 folders and the album itself, 25054 items, which leaves the 25051 that the plan
    // must name.
    fs::copy_file(album / "d07" / "f3500", backup / "album" / "d07" / "f3500");
    const fs::path taken = backup / "album" / "d07" / "f3501";
    std::ofstream(taken) << "not what the source holds";

    const std::vector<std::string> keys{"--identity", source_.sshd->clientKeyPath(), "--identity",
                                        destination_.sshd->clientKeyPath()};
    std::vector<std::string> args{"copy"};
    args.insert(args.end(), keys.begin(), keys.end());
    args.insert(args.end(), {"source-pc:album", "destination-pc:backup"});
    auto copied = phone(args, 1800);
    // One failed item makes the whole command exit with 1, although everything else was copied.
    EXPECT_EQ(copied.exitCode, 1) << copied.out << copied.err;
    std::smatch planned;
    ASSERT_TRUE(std::regex_search(copied.out, planned,
                                  std::regex("Copy ([0-9a-f-]{36}): 25051 items \\(.*\\) from source-pc to "
                                             "destination-pc, in ([0-9]+) jobs\\.")))
        << copied.out;
    const std::string id = planned[1];
    // More than 100 jobs for 25051 items means fewer than 249 items a job on average.
    EXPECT_GT(std::stoi(planned[2]), 100);
    EXPECT_NE(copied.out.find("3 items are already there"), std::string::npos) << copied.out;
    // Of 25003 files one was already there, so 25002 are planned, and the occupied name keeps one
    // of them from completing.
    EXPECT_NE(copied.out.find("25001/25002 files"), std::string::npos) << copied.out;
    EXPECT_NE(copied.out.find("Copy " + id + ": 25050 items copied ("), std::string::npos) << copied.out;
    EXPECT_NE(copied.out.find("), 3 already there, 1 failed.\nFailed:\n  album/d07/f3501 -> destination-pc:"
                              "backup/album/d07/f3501: Copy needs review. A file changed, a destination is occupied, "
                              "or this filesystem cannot publish safely.\n"),
              std::string::npos)
        << copied.out;
    EXPECT_NE(copied.out.find("copy --retry " + id), std::string::npos) << copied.out;
    // The refused file must keep its own contents; a copy may not overwrite it.
    EXPECT_EQ(readAll(taken), "not what the source holds");
    size_t arrived = 0;
    for (const auto& [name, digest] : digests) {
        if (name == "d07/f3501") continue;
        EXPECT_EQ(Sha256::hexOf(readAll(backup / "album" / name)), digest) << name;
        ++arrived;
    }
    // All 25003 files except the refused one, including f3500, which was there from the start.
    EXPECT_EQ(arrived, 25002u);

    fs::remove(taken);
    // The id alone is enough for a retry: neither paths nor identities are given again.
    auto retried = phone({"copy", "--retry", id}, 600);
    EXPECT_EQ(retried.exitCode, 0) << retried.out << retried.err;
    // The totals cover the whole copy and not just the retry, so the one new file raises 25050 to
    // 25051.
    EXPECT_NE(retried.out.find("Copy " + id + ": 25051 items copied ("), std::string::npos) << retried.out;
    EXPECT_NE(retried.out.find("), 3 already there, 0 failed.\nCopy completed."), std::string::npos) << retried.out;
    EXPECT_EQ(Sha256::hexOf(readAll(taken)), digests["d07/f3501"]);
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

    // Started directly because phone() waits for the program to end, and a watch keeps running.
    // Profile and HOME must match those phone() uses, or the pairing would not be found.
    auto watching = BackgroundProcess::start(
        {FENN_PHONE, "--profile", (base_ / "phone").string(), "ls", "--watch", "--identity", key, "source-pc", "docs"},
        {{"HOME", (base_ / "phone-home").string()}}, (base_ / "watch.out").string());
    ASSERT_TRUE(watching);
    // The second file may be created only after the first listing has appeared; otherwise it could
    // be part of that listing and would prove nothing about watching.
    ASSERT_TRUE(watching->waitFor("first.txt", 60)) << watching->output();
    std::ofstream(source_.home() / "docs" / "second.txt") << "two";
    EXPECT_TRUE(watching->waitFor("second.txt", 60)) << watching->output();
    EXPECT_EQ(watching->stop(), 0) << watching->output();
}

}  // namespace
}  // namespace fenn::test
