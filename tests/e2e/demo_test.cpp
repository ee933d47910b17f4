// scripts/demo as a new user meets it: a fresh home, the README's "Try it"
// commands typed into another shell, the companions' event lines, and
// Ctrl-C, which must stop every process the demo started and nothing else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/process.hpp"
#include "phone/service_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace fenn::test {
namespace {


std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The indented blocks of the README's "Try it" section, each a list of
// commands without their indentation.
std::vector<std::vector<std::string>> tryItBlocks() {
    std::vector<std::vector<std::string>> blocks;
    bool inSection = false, inBlock = false;
    for (const std::string& line : linesOf(readFile(fs::path(FENN_SOURCE_DIR) / "README.md"))) {
        if (line.starts_with("## ")) {
            inSection = line == "## Try it";
            inBlock = false;
            continue;
        }
        if (!inSection) continue;
        if (line.starts_with("    ")) {
            if (!inBlock) blocks.emplace_back();
            inBlock = true;
            blocks.back().push_back(line.substr(4));
        } else if (!line.empty()) {
            inBlock = false;
        }
    }
    return blocks;
}


// The event lines of a companion's run without their times.
std::vector<std::string> events(const fs::path& log) {
    std::vector<std::string> out;
    static const std::regex timed(R"(^\d\d:\d\d:\d\d (.*)$)");
    for (const std::string& line : linesOf(readFile(log))) {
        std::smatch m;
        if (std::regex_match(line, m, timed)) out.push_back(m[1]);
    }
    return out;
}

// The index of the first line at or after `from` that starts with
// `prefix`, or the size when none does.
size_t find(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return i;
    }
    return lines.size();
}

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-demo-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ / "home");
        // Someone else's service, running before the demo and after it.
        auto other = ServiceProcess::start(FENN_SERVICE, {"serve", "--data", (base_ / "other-service").string()});
        ASSERT_TRUE(other) << other.error().text();
        other_ = std::move(*other);
    }
    void TearDown() override {
        if (demo_) demo_->signalGroup(SIGTERM);
        demo_.reset();
        other_.reset();
        fs::remove_all(base_);
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", (base_ / "home").string()}, {"FENN_BUILD_DIR", FENN_BUILD_DIR}};
    }
    // One command of the README, in a shell that read the demo's env file.
    ProcessResult shell(const std::string& command, int timeoutSeconds = 120) {
        return runProcess({"/bin/bash", "-c", ". " + envFile_ + "\n" + command}, "", env(), timeoutSeconds);
    }

    fs::path base_;
    std::unique_ptr<ServiceProcess> other_;
    std::unique_ptr<BackgroundProcess> demo_;
    std::string envFile_;
};

TEST_F(Demo, TheReadmeCommandsWorkAndCtrlCStopsExactlyWhatItStarted) {
    const auto blocks = tryItBlocks();
    ASSERT_GE(blocks.size(), 2u) << "the README's Try it section starts with the demo and the commands to try";
    ASSERT_EQ(blocks[0].front().substr(0, blocks[0].front().find("  ")), "scripts/demo");

    demo_ = BackgroundProcess::start({std::string(FENN_SOURCE_DIR) + "/scripts/demo", "--no-build"}, env(),
                                     (base_ / "demo.out").string(), true);
    ASSERT_TRUE(demo_);
    ASSERT_TRUE(demo_->waitFor("Ctrl-C stops the demo", 180)) << demo_->output();
    const std::string out = demo_->output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(The demo runs in (/tmp/fenn-demo\.[A-Za-z0-9]+):)"))) << out;
    const std::string dir = m[1];
    envFile_ = dir + "/env";

    // What the demo prints to try is what the README shows.
    std::vector<std::string> printed;
    const auto outLines = linesOf(out);
    for (auto it = std::find(outLines.begin(), outLines.end(), "Try, in another terminal:");
         it != outLines.end() && ++it != outLines.end() && it->starts_with("  ");)
        printed.push_back(std::regex_replace(it->substr(2), std::regex(dir), "/tmp/fenn-demo.XXXXXX"));
    EXPECT_EQ(printed, blocks[1]);

    const auto started = processesNaming(dir);
    EXPECT_GE(started.size(), 5u);  // the service, two sshd, two companions

    // The README's commands, one by one, in its order.
    bool watched = false;
    for (const std::string& command : blocks[1]) {
        SCOPED_TRACE(command);
        if (command.starts_with(". ")) continue;  // every shell below reads it
        if (command.find("--watch") != std::string::npos) {
            auto watch = BackgroundProcess::start({"/bin/bash", "-c", ". " + envFile_ + "\n" + command}, env(),
                                                  (base_ / "watch.out").string(), true);
            ASSERT_TRUE(watch);
            ASSERT_TRUE(watch->waitFor("cover.jpg", 60)) << watch->output();
            std::ofstream(dir + "/pc2/home/backup/photos/arrived-later.txt") << "new";
            EXPECT_TRUE(watch->waitFor("arrived-later.txt", 60)) << watch->output();
            watch->signalGroup(SIGINT);
            EXPECT_TRUE(watch->waitExit(30)) << watch->output();
            watched = true;
            continue;
        }
        const ProcessResult r = shell(command);
        if (command.find(" get ") != std::string::npos) {
            // A link to this machine: refused before anything is fetched.
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("Use a public HTTPS file link."), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        if (command.find(" computers") != std::string::npos) {
            // Both under the heading, both online.
            EXPECT_EQ(r.out.rfind("NAME ", 0), 0u) << r.out;
            for (const std::string name : {"pc1", "pc2"}) {
                const size_t row = r.out.find("\n" + name + "  ");
                ASSERT_NE(row, std::string::npos) << r.out;
                const std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
                EXPECT_NE(line.find("  online  "), std::string::npos) << line;
            }
        } else if (command.starts_with("ssh ")) {
            EXPECT_EQ(r.out, "hello from " + dir + "/pc1/home\n") << r.err;
        } else if (command.starts_with("ls -R")) {
            EXPECT_NE(r.out.find("lake.jpg"), std::string::npos) << r.out;
        }
    }
    EXPECT_TRUE(watched);
    // The copy came whole through the relay.
    for (const char* name : {"cover.jpg", "2024/lake.jpg", "2024/lake.txt"}) {
        EXPECT_EQ(readFile(dir + "/pc2/home/backup/photos/" + name), readFile(dir + "/pc1/home/photos/" + name))
            << name;
    }

    // A destination folder that is not there: the receipt keeps its one
    // text, and the phone adds what it can see. The folder is looked for
    // before any name is looked up, so nothing leaves this machine.
    const ProcessResult missing = shell("phone get --identity \"$key\" pc2 https://files.invalid/a.iso nowhere/a.iso");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("pc2: attention: Download failed. Check the file link and available disk space, then "
                               "retry.\nThe folder \"nowhere\" does not exist on pc2: create it, or give a DEST-PATH "
                               "in a folder that exists.\n"),
              std::string::npos)
        << missing.err;

    // Each companion told what happened, in order, each event once.
    for (const std::string pc : {"pc1", "pc2"}) {
        SCOPED_TRACE(pc);
        const auto lines = events(dir + "/" + pc + "/run.log");
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size())
            << readFile(dir + "/" + pc + "/run.log");
        const size_t connected = find(lines, "Connected");
        const size_t paired = find(lines, "Phone paired: \"demo-phone\"", connected);
        const size_t opened = find(lines, "Session opened: \"demo-phone\" (session ", paired);
        const size_t closed = find(lines, "Session closed: \"demo-phone\" (session ", opened);
        const bool source = pc == "pc1";
        // Every job that started, in its role, completed after it.
        size_t last = closed, jobs = 0;
        for (size_t at = find(lines, "Copy started: job ", closed); at < lines.size();
             at = find(lines, "Copy started: job ", at + 1)) {
            ++jobs;
            const std::string job = lines[at].substr(18, 36);
            EXPECT_NE(lines[at].find(source ? ", sending " : ", receiving "), std::string::npos) << lines[at];
            const size_t done = find(lines, "Copy completed: job " + job, at);
            EXPECT_LT(done, lines.size()) << job;
            last = std::max(last, done);
        }
        EXPECT_GE(jobs, 1u) << readFile(dir + "/" + pc + "/run.log");
        if (!source) {
            EXPECT_LT(find(lines, "Download refused: ", last), lines.size());
            EXPECT_LT(find(lines, "Search started: \"backup/photos\" for \"demo-phone\"", last), lines.size());
        }
        EXPECT_EQ(find(lines, "Connection lost"), lines.size());
    }

    // Ctrl-C, as the terminal sends it to the demo's process group.
    demo_->signalGroup(SIGINT);
    const auto ended = demo_->waitExit(90);
    ASSERT_TRUE(ended) << demo_->output();
    EXPECT_EQ(*ended, 130) << demo_->output();
    demo_.reset();
    for (pid_t pid : started) {
        std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_TRUE(cmdline.empty()) << pid << " still runs: " << cmdline;
    }
    EXPECT_TRUE(processesNaming(dir).empty());
    EXPECT_FALSE(fs::exists(dir));
    // The service that was there before still answers.
    const std::string port = other_->url().substr(other_->url().rfind(':') + 1);
    const auto answer = runProcess({"/bin/bash", "-c",
                                    "exec 3<>/dev/tcp/127.0.0.1/" + port +
                                        " && printf 'GET /v1/phone/computers HTTP/1.1\\r\\nHost: x\\r\\n"
                                        "Connection: close\\r\\n\\r\\n' >&3 && head -c 12 <&3"},
                                   "", {});
    EXPECT_EQ(answer.out, "HTTP/1.1 401") << answer.err;
    EXPECT_EQ(::kill(other_->pid(), 0), 0);
}

}  // namespace
}  // namespace fenn::test
