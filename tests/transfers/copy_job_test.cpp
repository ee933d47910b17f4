// Whole copy jobs: two workers on two temporary homes meet through the
// connection service (in-process, on loopback) and move real files.
#include "copy_fixture.hpp"
#include "event_recorder.hpp"

namespace fenn::transfers {
namespace {

TEST_F(CopyJobTest, AMixedFolderArrivesWholeOnTheOtherComputer) {
    // The fixed seed gives the same file contents on every run.
    std::mt19937 gen(7);
    auto random = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    };
    const fs::path src = home(true) / "photos";
    write(src / "empty", "");
    // 32768 bytes and one byte more put a file on each side of a 32 KiB boundary.
    write(src / "one-chunk", random(32768));
    write(src / "one-more", random(32769));
    write(src / "deep" / "er" / "note.txt", "hello");
    fs::create_directories(src / "deep" / "empty-folder");
    write(src / "big", random(200 << 20));
    // Just the parent folder exists beforehand. "photos" and everything below it must be created
    // from the plan's directory items.
    fs::create_directories(home(false) / "backup");
    const auto items = plan("photos", "backup");
    writeBoth(items);
    startWorkers();
    ASSERT_TRUE(bothEnded(120s));
    const auto s = receipt(true), d = receipt(false);
    EXPECT_EQ(s->Status, receipt::completed) << s->Error;
    EXPECT_EQ(d->Status, receipt::completed) << d->Error;
    // Folders count as items too: four folders (photos, deep, deep/empty-folder, deep/er) and five
    // files make nine.
    EXPECT_EQ(d->CompletedItems, static_cast<int64_t>(items.size()));
    EXPECT_EQ(d->Bytes, d->TotalBytes);
    // Comparing by plan also covers the empty folder, which has no content that could show it was
    // left out.
    for (const auto& it : items) {
        const fs::path from = home(true) / it.Source, to = home(false) / it.Destination;
        if (it.Type == kTypeDirectory) {
            EXPECT_TRUE(fs::is_directory(to)) << to;
        } else {
            EXPECT_EQ(fileDigest(from), fileDigest(to)) << to;
        }
    }
    EXPECT_TRUE(partFiles().empty());
    // The capabilities file is looked for after the source worker has ended, when it is expected
    // to be gone.
    stopWorkers();
    EXPECT_FALSE(fs::exists(workerDir(true) / "capabilities.json"));
}

TEST_F(CopyJobTest, DifferingPlansStopBothSidesForReview) {
    write(home(true) / "a", "a");
    write(home(true) / "b", "b");
    auto items = plan("a", "in");
    auto more = plan("b", "in");
    items.push_back(more[0]);
    fs::create_directories(home(false) / "in");
    writeJob(true, jobFor(true, items));
    // Both sides hold the same two items with the same IDs, and the order alone differs: a, b at
    // the source and b, a at the destination. That must be enough to stop the job before "a" is
    // written.
    std::swap(items[0], items[1]);
    writeJob(false, jobFor(false, items));
    startWorkers();
    ASSERT_TRUE(bothEnded());
    EXPECT_EQ(receipt(true)->Status, receipt::attention);
    EXPECT_EQ(receipt(false)->Status, receipt::attention);
    EXPECT_EQ(receipt(false)->Error, errNeedsReview.text);
    EXPECT_FALSE(fs::exists(home(false) / "in" / "a"));
}

TEST_F(CopyJobTest, AnOccupiedDestinationIsUntouchedAndAsksForReview) {
    write(home(true) / "a", "new content");
    // write() also creates the "in" folder here. Old and new content are both 11 bytes long, so
    // the sizes alone would not tell them apart.
    write(home(false) / "in" / "a", "old content");
    writeBoth(plan("a", "in"));
    startWorkers();
    ASSERT_TRUE(bothEnded());
    EXPECT_EQ(receipt(true)->Status, receipt::attention);
    EXPECT_EQ(receipt(false)->Status, receipt::attention);
    EXPECT_EQ(read(home(false) / "in" / "a"), "old content");
    EXPECT_TRUE(partFiles().empty());
}

TEST_F(CopyJobTest, ASourceFileTouchedAfterPlanningIsRefused) {
    write(home(true) / "a", "content");
    fs::create_directories(home(false) / "in");
    const auto items = plan("a", "in");
    // This has to follow plan(), which recorded the earlier time. Content and size stay the same,
    // and five seconds is certain to show in a time kept in whole seconds.
    fs::last_write_time(home(true) / "a", fs::last_write_time(home(true) / "a") + 5s);
    writeBoth(items);
    startWorkers();
    ASSERT_TRUE(bothEnded());
    EXPECT_EQ(receipt(true)->Status, receipt::attention);
    EXPECT_FALSE(fs::exists(home(false) / "in" / "a"));
}

TEST_F(CopyJobTest, ACancelFileStopsATransferAndKeepsCompletedFiles) {
    write(home(true) / "f" / "first", "small");
    std::string big(600 << 20, 'x');
    write(home(true) / "f" / "second", big);
    big.clear();
    fs::create_directories(home(false) / "in");
    writeBoth(plan("f", "in"));
    // The cancel file is seen within a tenth of a second, long before the
    // large file could be through.
    options_.tick = 100ms;
    startWorkers();
    // Cancelled once the large file has begun to arrive.
    ASSERT_TRUE(waitFor([](const auto&, const auto& d) { return d && d->Status == receipt::transferring && d->Bytes > 5; }));
    write(workerDir(false) / (job_.JobID + ".cancel"), "");
    ASSERT_TRUE(waitFor([](const auto&, const auto& d) { return d && d->Status == receipt::cancelled; }));
    EXPECT_EQ(receipt(false)->Error, receipt::cancelledRunningText);
    EXPECT_EQ(read(home(false) / "in" / "f" / "first"), "small");
    EXPECT_FALSE(fs::exists(home(false) / "in" / "f" / "second"));
    EXPECT_TRUE(partFiles().empty());
}

TEST_F(CopyJobTest, TheSpentAllowanceAsksTheUserAndOtherClosesWait) {
    service::ServiceOptions options;
    options.faults = true;
    // 64 MiB against a file of 300 MiB, so the allowance runs out partway through.
    options.relayAllowance = 64 << 20;
    startService(options);
    write(home(true) / "big", std::string(300 << 20, 'y'));
    fs::create_directories(home(false) / "in");

    // The service's own allowance close, in the middle of the file.
    prepare();
    // The job files are written after prepare() because jobFor() copies the ID and ticket out of
    // job_.
    writeBoth(plan("big", "in"));
    startWorkers();
    ASSERT_TRUE(waitFor([](const auto& s, const auto& d) { return ended(s) && ended(d); }));
    EXPECT_EQ(receipt(true)->Status, receipt::attention);
    EXPECT_EQ(receipt(true)->Error, receipt::allowanceText);
    EXPECT_EQ(receipt(false)->Error, receipt::allowanceText);
    EXPECT_TRUE(partFiles().empty());
    // The workers must be gone before the service is started anew and their directories are
    // removed below.
    stopWorkers();

    // The same code with another reason is an ordinary loss of the link.
    options.relayAllowance = 0;
    startService(options);
    // Removing both worker directories keeps the first round's jobs, states and receipts out of
    // the second.
    fs::remove_all(workerDir(true));
    fs::remove_all(workerDir(false));
    prepare();
    writeBoth(plan("big", "in"));
    startWorkers();
    ASSERT_TRUE(waitFor([](const auto& s, const auto&) { return s && s->Status == receipt::transferring; }));
    // 1008 is WebSocket's policy violation code. With this reason the receipt must not show the
    // allowance text, so the code alone cannot decide the outcome.
    const std::string body = R"({"code":1008,"reason":"Relay allowance reached!"})";
    ASSERT_EQ(call("POST", "/v1/admin/jobs/" + job_.JobID + "/close", "", body).status, 200);
    ASSERT_TRUE(waitFor([](const auto& s, const auto&) { return s && s->Error == receipt::reconnectText; }));
    // Waiting is not an end, which is why the tests above it use ended() and this one looks for
    // the reconnect text.
    EXPECT_EQ(receipt(true)->Status, receipt::waiting);
}

// Each computer tells of a job once when it starts moving and once when it
// ends: not again for the attempt that meets the peer anew after the link
// was lost, nor when the workers start again on the finished job.
TEST_F(CopyJobTest, EventsTellEachSideOneStartAndOneEnd) {
    service::ServiceOptions options;
    options.faults = true;
    startService(options);
    prepare();
    write(home(true) / "big", std::string(48 << 20, 'z'));
    fs::create_directories(home(false) / "in");
    writeBoth(plan("big", "in"));
    EventRecorder events;
    options_.events = &events;
    startWorkers();
    ASSERT_TRUE(waitFor([](const auto& s, const auto&) { return s && s->Status == receipt::transferring; }));
    const std::string body = R"({"code":1011,"reason":"gone"})";
    ASSERT_EQ(call("POST", "/v1/admin/jobs/" + job_.JobID + "/close", "", body).status, 200);
    ASSERT_TRUE(waitFor([](const auto& s, const auto&) { return s && s->Error == receipt::reconnectText; }));
    ASSERT_TRUE(bothEnded(120s));
    ASSERT_EQ(receipt(false)->Status, receipt::completed) << receipt(false)->Error;
    stopWorkers();
    startWorkers();
    std::this_thread::sleep_for(1500ms);
    stopWorkers();

    auto lines = events.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"copy completed destination", "copy completed source",
                                               "copy started destination", "copy started source"}));
    // Each side's start comes before its end.
    const auto all = events.lines();
    for (const std::string role : {"source", "destination"}) {
        const auto started = std::find(all.begin(), all.end(), "copy started " + role);
        EXPECT_LT(started, std::find(all.begin(), all.end(), "copy completed " + role)) << role;
    }
}

TEST_F(CopyJobTest, ADestinationFileChangedAfterCompletionAsksForReview) {
    write(home(true) / "a", "content");
    fs::create_directories(home(false) / "in");
    const auto items = plan("a", "in");
    writeBoth(items);
    startWorkers();
    ASSERT_TRUE(bothEnded());
    ASSERT_EQ(receipt(false)->Status, receipt::completed);
    // The state file is edited next, and a worker still running could write it at the same time.
    stopWorkers();

    // The destination never heard "finished"; the source runs again.
    state s;
    ASSERT_TRUE(json::decode(read(workerDir(false) / (job_.JobID + ".state.json")), s));
    s.SourceAcknowledged = false;
    write(workerDir(false) / (job_.JobID + ".state.json"), json::encode(s));
    // With the old receipt left in place, the wait below would be satisfied at once by the first
    // run's "completed".
    fs::remove(workerDir(true) / (job_.JobID + ".receipt.json"));
    fs::remove(workerDir(true) / (job_.JobID + ".state.json"));
    // "changed" is as long as "content", so the size does not give the change away.
    write(home(false) / "in" / "a", "changed");
    startWorkers();
    ASSERT_TRUE(waitFor([](const auto& src, const auto&) { return ended(src); }));
    EXPECT_EQ(receipt(true)->Status, receipt::attention);
    EXPECT_EQ(read(home(false) / "in" / "a"), "changed");
}

// Two computers given the same eight jobs, whose folders list them in
// opposite orders (tmpfs lists the newest name first), run the same four
// first and then the other four: no attempt waits on a peer that is busy
// with another job.
TEST_F(CopyJobTest, EightJobsListedInOppositeOrdersAllComplete) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
    homesUnder("/dev/shm");
    fs::create_directories(home(false) / "in");
    std::vector<Job> sources, destinations;
    for (int n = 0; n < 8; ++n) {
        const std::string body =
            R"({"source":")" + source_.DeviceID + R"(","destination":")" + destination_.DeviceID + "\"}";
        auto answer = call("POST", "/v1/phone/jobs", phone_.PhoneToken, body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_TRUE(json::decode(answer.body, job_));
        const std::string name = "file-" + std::to_string(n);
        write(home(true) / name, "content " + std::to_string(n));
        const auto items = plan(name, "in");
        sources.push_back(jobFor(true, items));
        destinations.push_back(jobFor(false, items));
    }
    auto byID = [](const Job& a, const Job& b) { return a.ID < b.ID; };
    std::sort(sources.begin(), sources.end(), byID);
    std::sort(destinations.begin(), destinations.end(), byID);
    for (const Job& j : sources) writeJob(true, j);
    for (auto j = destinations.rbegin(); j != destinations.rend(); ++j) writeJob(false, *j);
    auto listed = [&](bool source) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(workerDir(source))) names.push_back(e.path().filename());
        return names;
    };
    auto reversed = listed(false);
    std::reverse(reversed.begin(), reversed.end());
    ASSERT_EQ(listed(true), reversed) << "the two folders should list the jobs in opposite orders";

    startWorkers();
    auto completed = [&](bool source, const Job& j) {
        Receipt r;
        return json::decode(read(workerDir(source) / (j.ID + ".receipt.json")), r) && r.Status == receipt::completed;
    };
    const auto until = std::chrono::steady_clock::now() + 90s;
    bool all = false;
    while (!all && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        all = std::all_of(sources.begin(), sources.end(), [&](const Job& j) { return completed(true, j); }) &&
              std::all_of(destinations.begin(), destinations.end(), [&](const Job& j) { return completed(false, j); });
    }
    EXPECT_TRUE(all);
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(read(home(false) / "in" / ("file-" + std::to_string(n))), "content " + std::to_string(n));
}

// The ends a crash leaves in the confirmation of a copy, as the files stand
// after the kill (every write is whole): each computer still reaches its
// final receipt, and neither dials for ever.
TEST_F(CopyJobTest, ACrashInTheEndStepStillEndsBothSides) {
    write(home(true) / "a", "content");
    fs::create_directories(home(false) / "in");
    writeBoth(plan("a", "in"));
    options_.connect.limit = 2s;
    options_.completionLinger = 0s;
    startWorkers();
    ASSERT_TRUE(waitFor([](const auto& s, const auto& d) {
        return s && d && s->Status == receipt::completed && d->Status == receipt::completed;
    }));
    stopWorkers();
    const fs::path sourceReceipt = workerDir(true) / (job_.JobID + ".receipt.json");
    const fs::path destinationState = workerDir(false) / (job_.JobID + ".state.json");
    const std::string acknowledged = read(destinationState);
    ASSERT_NE(acknowledged.find(R"("sourceAcknowledged":true)"), std::string::npos);
    auto reads = [&](const fs::path& p, const std::string& text) { return read(p).find(text) != std::string::npos; };

    // The source stopped after sending "finished", before its receipt: the
    // destination has ended for good, so the source finds no one to meet.
    Receipt transferring = *receipt(true);
    transferring.Status = std::string(receipt::transferring);
    write(sourceReceipt, json::encode(transferring));
    startWorkers();
    EXPECT_TRUE(waitFor([](const auto& s, const auto&) { return s && s->Status == receipt::completed; }, 30s));
    stopWorkers();

    // The destination stopped before it recorded "finished", the source
    // having written its receipt: the destination lingers a few attempts
    // for the source, then ends too.
    Receipt completed = transferring;
    completed.Status = std::string(receipt::completed);
    write(sourceReceipt, json::encode(completed));
    std::string unacknowledged = acknowledged;
    unacknowledged.replace(unacknowledged.find(R"("sourceAcknowledged":true)"), 25, R"("sourceAcknowledged":false)");
    write(destinationState, unacknowledged);
    startWorkers();
    EXPECT_TRUE(eventuallyTrue([&] { return reads(destinationState, R"("sourceAcknowledged":true)"); }, 60s));
    EXPECT_EQ(receipt(false)->Status, receipt::completed);
    EXPECT_EQ(receipt(true)->Status, receipt::completed);
    EXPECT_EQ(read(home(false) / "in" / "a"), "content");
}

}  // namespace
}  // namespace fenn::transfers
