// Crash safety: the worker processes are killed (SIGKILL) at random moments
// of a multi-file job and started again, many times. The job must finish,
// every published file must verify, nothing may be overwritten and no part
// file may be left behind.
#include <sys/stat.h>

#include "../e2e/process.hpp"
#include "copy_fixture.hpp"

namespace fenn::transfers {
namespace {

class CopyCrashTest : public CopyJobTest {
protected:
    std::unique_ptr<test::BackgroundProcess> startWorker(bool source) {
        const auto& c = source ? source_ : destination_;
        const fs::path token = fs::path(dir_) / (source ? "src.token" : "dst.token");
        write(token, c.HostToken);
        fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
        return test::BackgroundProcess::start({FENN_COMPANION, "worker", "--home", home(source).string(), "--service",
                                               service_->url(), "--device", c.DeviceID, "--token-file", token.string()},
                                              {}, (fs::path(dir_) / (source ? "src.log" : "dst.log")).string());
    }
};

TEST_F(CopyCrashTest, KilledWorkersAlwaysFinishTheJobWithoutLossOrOverwrite) {
    // A new seed every run, so that runs add up to many moments; printed
    // with any failure so that a run can be repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    const fs::path src = home(true) / "album";
    for (int i = 0; i < 48; ++i) {
        std::string bytes((2 + i % 7) << 20, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        write(src / ("part" + std::to_string(i / 8)) / ("f" + std::to_string(i)), bytes);
    }
    fs::create_directories(home(false) / "in");
    const auto items = plan("album", "in");
    writeBoth(items);

    // Every published file keeps the identity it was published with.
    std::map<std::string, ino_t> published;
    auto watch = [&] {
        for (const auto& it : items) {
            struct stat st {};
            if (::lstat((home(false) / it.Destination).c_str(), &st) != 0) continue;
            auto [at, fresh] = published.emplace(it.Destination, st.st_ino);
            EXPECT_EQ(at->second, st.st_ino) << it.Destination << " was replaced";
        }
    };

    std::unique_ptr<test::BackgroundProcess> workers[2] = {startWorker(true), startWorker(false)};
    std::uniform_int_distribution<int> moment(0, 300), side(0, 1);
    int midJob = 0;
    for (int round = 0; round < 12 && !ended(receipt(false)); ++round) {
        // Once bytes are moving again, at a random moment.
        (void)waitFor([&](const auto&, const auto& d) {
            watch();
            return d && (d->Status == receipt::transferring || ended(d));
        }, 20s);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(moment(gen));
        while (std::chrono::steady_clock::now() < until) {
            watch();
            std::this_thread::sleep_for(10ms);
        }
        const int victim = side(gen);
        if (!ended(receipt(false))) ++midJob;
        workers[victim]->kill();
        watch();
        workers[victim] = startWorker(victim == 0);
    }
    // Most kills must land while the job is under way, or this shows nothing.
    EXPECT_GE(midJob, 6);
    ASSERT_TRUE(waitFor([&](const auto& s, const auto& d) {
        watch();
        return ended(s) && ended(d);
    }, 180s)) << workers[0]->output() << workers[1]->output();
    EXPECT_EQ(receipt(true)->Status, receipt::completed) << receipt(true)->Error;
    EXPECT_EQ(receipt(false)->Status, receipt::completed) << receipt(false)->Error;
    // A worker started just before the job ended may not have set up its
    // signal handling yet; SIGTERM must find it running.
    std::this_thread::sleep_for(1500ms);
    for (auto& w : workers) EXPECT_EQ(w->stop(), 0) << w->output();
    watch();
    for (const auto& it : items) {
        const fs::path to = home(false) / it.Destination;
        if (it.Type == kTypeDirectory) {
            EXPECT_TRUE(fs::is_directory(to)) << to;
            continue;
        }
        EXPECT_EQ(fileDigest(home(true) / it.Source), fileDigest(to)) << to;
        EXPECT_EQ(fs::hard_link_count(to), 1u) << to;
    }
    EXPECT_TRUE(partFiles().empty());
}

}  // namespace
}  // namespace fenn::transfers
