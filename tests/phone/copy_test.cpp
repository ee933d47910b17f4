// `fenn-phone copy` as the real program: two computers, each a real sshd
// with a home of its own, reached through the real fenn-service with
// fenn-phone as ssh's ProxyCommand. No worker runs: the test reads the job
// files the phone wrote and writes the receipts a worker would.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../e2e/process.hpp"
#include "copy_progress.hpp"
#include "copy_record.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "host/ssh_probe.hpp"
#include "remote/client.hpp"
#include "phone_fixture.hpp"
#include "service_process.hpp"
#include "support/sshd_runner.hpp"
#include "support/test_computer.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace tr = fenn::transfers;
using namespace std::chrono_literals;

namespace fenn::test {
namespace {

using Machine = PairedComputer;

// One service and two paired computers are started once and shared by the tests, while both homes
// are emptied before each test. The sshd logs, the phone's profile and its copy records therefore
// carry over from test to test, so tests compare log counts with earlier ones and look a copy up
// by its ID.
class PhoneCopy : public ::testing::Test {
protected:
    // The service must run before the computers can be paired with it. A fatal failure returns at
    // once, and as the destination is paired last, an empty destination_.online tells SetUp that
    // the start did not get through.
    static void SetUpTestSuite() {
        // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/fenn-phone-copy-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"phone-home", "data", "config"}) fs::create_directories(base_ / d);
        auto service = ServiceProcess::start(FENN_SERVICE, {"--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        const std::string setupKey = remote::trimSpace(key.out);

        for (auto [machine, name] : {std::pair{&source_, "Source PC"}, std::pair{&destination_, "Dest PC"}}) {
            machine->name = name;
            machine->home = base_ / (std::string(name) == "Source PC" ? "home-source" : "home-destination");
            pairComputer(*service_, setupKey, [](std::vector<std::string> args) { return phone(std::move(args)); },
                         *machine);
            // A fatal failure inside pairComputer only leaves that function, so it has to be
            // noticed here before the next computer is paired.
            if (HasFatalFailure()) return;
        }
    }

    // The computers go before the service they are connected to, and the files last, when none of
    // these processes uses them any more. Resetting an empty pointer does nothing, so a start that
    // stopped half-way is cleaned up as well.
    static void TearDownTestSuite() {
        for (Machine* m : {&source_, &destination_}) {
            m->online.reset();
            m->sshd.reset();
        }
        service_.reset();
        fs::remove_all(base_);
    }

    // sshd keeps running across this; only the contents of the homes go, and with them the worker
    // directories of the test before. The skip comes first because without a finished start a home
    // may not have been set.
    void SetUp() override {
        if (!destination_.online) GTEST_SKIP() << "the suite did not start";
        for (Machine* m : {&source_, &destination_}) {
            fs::remove_all(m->home);
            fs::create_directories(m->home);
        }
    }

    // HOME and the XDG directories lie below base_, which keeps the phone away from the files of
    // whoever runs the tests. NO_PROXY keeps its connections to the local service off any proxy.
    static std::map<std::string, std::string> env() {
        return {{"HOME", (base_ / "phone-home").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()},
                {"XDG_CONFIG_HOME", (base_ / "config").string()},
                {"NO_PROXY", "*"}};
    }
    // Blocks until the program ends or the time is up. The profile is the same for all calls, so a
    // later command finds the copies of an earlier one.
    static ProcessResult phone(std::vector<std::string> args, int timeoutSeconds = 120) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "profile").string()});
        return runProcess(args, "", env(), timeoutSeconds);
    }
    // `fenn-phone copy` with both computers' client keys.
    static ProcessResult copy(std::vector<std::string> args) {
        args.insert(args.begin(), {"copy", "--identity", source_.sshd->clientKeyPath(), "--identity",
                                   destination_.sshd->clientKeyPath()});
        return phone(std::move(args));
    }
    // args is captured by value, as the call outlives this function. The future of std::async
    // waits in its destructor, so a test that fails early still waits here until the command ends
    // or its time is up.
    static std::future<ProcessResult> copyInBackground(std::vector<std::string> args) {
        return std::async(std::launch::async, [args] { return copy(args); });
    }

    // The one job file in a worker directory, once it is there; nothing if
    // `running` ends first.
    static std::optional<std::pair<std::string, tr::Job>> awaitJob(const Machine& m,
                                                                    std::future<ProcessResult>* running = nullptr) {
        // Stays empty when the command ended first or the wait ran out; callers check for that and
        // show what the command printed.
        std::optional<std::pair<std::string, tr::Job>> found;
        eventually([&] {
            if (running && running->wait_for(0s) == std::future_status::ready) return true;
            // The directory appears only when the phone first writes there. With ec, a missing one
            // is an empty range and not an exception, and the next round looks again.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(m.workerDir(), ec)) {
                const std::string name = entry.path().filename().string();
                if (!name.ends_with(".job.json")) continue;
                tr::Job job;
                // A file that does not decode is passed over and tried again in the next round.
                if (!json::decode(readFile(entry.path()), job)) continue;
                found.emplace(name, job);
                return true;
            }
            return false;
        });
        return found;
    }

    // Replaces a worker file whole, as the worker does.
    static void writeWorkerFile(const Machine& m, const std::string& name, const std::string& bytes) {
        // Written beside its target and then renamed, which is atomic within one file system: the
        // phone polls these files and must not read half of one.
        const fs::path tmp = m.workerDir() / (name + ".test.tmp");
        writeFile(tmp, bytes);
        fs::rename(tmp, m.workerDir() / name);
    }
    // Attempt 0 belongs to a job that was never retried; the retry file written after it asks for
    // attempt 1.
    static tr::Receipt receipt(const std::string& job, std::string_view status, int64_t attempt = 0,
                               const std::string& error = "") {
        tr::Receipt r;
        r.Attempt = attempt;
        r.ID = job;
        r.Status = std::string(status);
        r.Error = error;
        return r;
    }
    static void writeReceipt(const Machine& m, const tr::Receipt& r) {
        writeWorkerFile(m, r.ID + ".receipt.json", json::encode(r));
    }

    // How often sshd's log says `what`.
    static size_t logged(const Machine& m, const std::string& what) {
        // The log grows over the whole suite, so a count means something only against one taken
        // earlier in the same test.
        const std::string log = readFile(m.sshd->logPath());
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    // Connections that ended: sshd says one or the other, as they ended
    // cleanly or not.
    static size_t connectionsEnded(const Machine& m) {
        return logged(m, "Disconnected from user") + logged(m, "Closing connection to");
    }

    // Temporary names are included, so comparing with an exact set also shows leftovers. A
    // directory that does not exist gives an empty set.
    static std::set<std::string> workerFiles(const Machine& m) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m.workerDir(), ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The IDs of the jobs in a worker directory.
    static std::set<std::string> jobIDs(const Machine& m) {
        std::set<std::string> ids;
        for (const auto& name : workerFiles(m)) {
            // An ID has 36 characters and ".job.json" has 9, together 45; the length keeps out
            // names that carry anything more or less than an ID.
            if (name.size() == 45 && name.ends_with(".job.json")) ids.insert(name.substr(0, 36));
        }
        return ids;
    }
    static tr::Job jobFile(const Machine& m, const std::string& id) {
        tr::Job job;
        EXPECT_TRUE(json::decode(readFile(m.workerDir() / (id + ".job.json")), job)) << id;
        return job;
    }
    // Both receipts as the workers leave them once a job is done.
    static void completeJob(const std::string& id, int64_t attempt = 0) {
        // The phone takes a job as done only when source and destination both say so. After a
        // retry the new attempt has to be passed, since a job that had failed or waited is not
        // ended by receipts of an earlier one.
        for (const Machine* m : {&source_, &destination_}) writeReceipt(*m, receipt(id, tr::receipt::completed, attempt));
    }
    // The copy's ID from the first line `fenn-phone copy` prints.
    static std::string copyIdIn(const std::string& output) {
        // Skips the five characters of "Copy " and takes the 36 of the ID; the result is empty
        // when the command never got as far as that line.
        const size_t at = output.find("Copy ");
        return at == std::string::npos ? "" : output.substr(at + 5, 36);
    }
    // The phone keeps this record after the command has ended, which is what lets --follow,
    // --retry and --cancel take a copy's ID without naming the computers again.
    static phone::CopyRecord copyRecord(const std::string& id) {
        phone::CopyRecord record;
        EXPECT_TRUE(json::decode(readFile(base_ / "profile" / "copies" / (id + ".json")), record)) << id;
        return record;
    }
    // In contrast to copyInBackground, this gives a process that can be stopped while it follows
    // and whose output can be read as it grows. The output goes to a file named output below
    // base_.
    static std::unique_ptr<BackgroundProcess> copyInTheBackground(const std::vector<std::string>& args,
                                                                  const std::string& output) {
        std::vector<std::string> argv{FENN_PHONE, "--profile", (base_ / "profile").string(), "copy", "--identity",
                                      source_.sshd->clientKeyPath(), "--identity", destination_.sshd->clientKeyPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return BackgroundProcess::start(argv, env(), (base_ / output).string());
    }

    // Static, because SetUpTestSuite fills them before any fixture object exists.
    inline static fs::path base_;
    inline static std::unique_ptr<ServiceProcess> service_;
    inline static Machine source_, destination_;
};

// Directories have size 0 here, and modified is in whole seconds.
struct Expected {
    std::string type;
    int64_t size;
    int64_t modified;
};

// What the job must say about everything under `root` in the source's
// home: plain files and folders only.
std::map<std::string, Expected> expectedItems(const fs::path& home, const std::vector<std::string>& roots) {
    std::map<std::string, Expected> out;
    const auto add = [&](const fs::path& p) {
        struct stat st {};
        // lstat does not follow links, so a link is neither a regular file nor a directory below
        // and stays out, just as a fifo does. A path that cannot be read is left out too.
        if (::lstat(p.c_str(), &st) != 0) return;
        const std::string rel = p.lexically_relative(home).string();
        if (S_ISREG(st.st_mode)) out[rel] = {"file", st.st_size, st.st_mtim.tv_sec};
        if (S_ISDIR(st.st_mode)) out[rel] = {"directory", 0, st.st_mtim.tv_sec};
    };
    for (const auto& root : roots) {
        add(home / root);
        // symlink_status keeps a root that is itself a link from being walked, and the iterator
        // does not enter linked directories by default.
        if (fs::is_directory(fs::symlink_status(home / root)))
            for (const auto& e : fs::recursive_directory_iterator(home / root)) add(e.path());
    }
    return out;
}

TEST_F(PhoneCopy, PlansAHostileTreeWritesBothJobsAndEndsWhenBothComplete) {
    // Names that break naive listing or quoting: blanks, line breaks,
    // leading dashes, quotes, shell syntax. Nothing of them may run.
    const fs::path home = source_.home;
    const fs::path photos = home / "Photos";
    // The contents add up to 5019 bytes, shown as 4.9 KiB further down. Eleven files and the four
    // folders Photos, 2024, trip and --help make the 15 items of the summary.
    writeFile(photos / "2024" / "trip" / "beach.jpg", std::string(5000, 'b'));
    writeFile(photos / "empty.txt", "");
    writeFile(photos / "with space.txt", "s");
    writeFile(photos / "line\nbreak.txt", "nl");
    writeFile(photos / "-rf", "dash");
    writeFile(photos / "--help" / "inside.txt", "in");
    writeFile(photos / "quote's \"double\".txt", "q");
    writeFile(photos / "$(touch pwned)", "x");
    writeFile(photos / "`touch pwned2`;touch pwned3", "y");
    writeFile(photos / "caf\xc3\xa9 \xe2\x98\x95.txt", "utf8");
    writeFile(home / "-top level.txt", "top");
    fs::create_symlink("empty.txt", photos / "link-to-empty");
    // Opening a fifo that has no writer blocks the reader, so the plan has to go by the type of an
    // entry and leave this one out, like the link above.
    ASSERT_EQ(::mkfifo((photos / "a-fifo").c_str(), 0600), 0);
    // The plan carries whole seconds, as find reports them.
    const timeval times[2] = {{1600000000, 999999}, {1600000000, 999999}};
    // The 999999 microseconds tell cutting from rounding: a rounded time would be 1600000001,
    // while 1600000000 is expected below. The time is set last, as writing the file would change
    // it.
    ASSERT_EQ(::utimes((photos / "with space.txt").c_str(), times), 0);

    const size_t logins[2] = {logged(source_, "Accepted publickey"), logged(destination_, "Accepted publickey")};
    const size_t logouts[2] = {connectionsEnded(source_), connectionsEnded(destination_)};

    fs::create_directories(destination_.home / "Backup" / "in");
    // The slash after Photos makes no difference: the folder itself is copied too, so its files
    // land under Backup/in/Photos.
    auto running = copyInBackground({"Source PC:Photos/", "Source PC:-top level.txt", "Dest PC:Backup/in"});
    auto sourceJob = awaitJob(source_, &running);
    auto destinationJob = awaitJob(destination_, &running);
    if (!sourceJob || !destinationJob) {
        auto ended = running.get();
        FAIL() << ended.out << ended.err;
    }
    const tr::Job& s = sourceJob->second;
    const tr::Job& d = destinationJob->second;

    // Each file is the job under its own name, valid for its own worker.
    EXPECT_EQ(sourceJob->first, s.ID + ".job.json");
    EXPECT_EQ(destinationJob->first, d.ID + ".job.json");
    EXPECT_TRUE(s.validate(source_.config()));
    EXPECT_TRUE(d.validate(destination_.config()));
    // Both workers get the same ID, key, ticket and items; the role and the device fields mirror
    // each other, and PeerID is that computer's own pairing.
    EXPECT_EQ(s.ID, d.ID);
    EXPECT_EQ(s.Key, d.Key);
    EXPECT_EQ(s.Ticket, d.Ticket);
    EXPECT_EQ(json::encode(s.Items), json::encode(d.Items));
    EXPECT_EQ(s.Role, "source");
    EXPECT_EQ(d.Role, "destination");
    EXPECT_EQ(s.DeviceID, source_.settings.DeviceID);
    EXPECT_EQ(s.OtherDeviceID, destination_.settings.DeviceID);
    EXPECT_EQ(d.DeviceID, destination_.settings.DeviceID);
    EXPECT_EQ(d.OtherDeviceID, source_.settings.DeviceID);
    EXPECT_EQ(s.PeerID, source_.pairingID);
    EXPECT_EQ(d.PeerID, destination_.pairingID);
    // A key that does not decode becomes an empty vector and fails with size 0.
    EXPECT_EQ(base64Decode(s.Key, Base64::UrlRaw).value_or(std::vector<uint8_t>()).size(), 32u);

    // Exactly the plain files and folders, as the source reports them,
    // each folder before what it holds.
    const auto expected = expectedItems(home, {"Photos", "-top level.txt"});
    // Filled as the loop goes along, so a path found in it belongs to an item earlier in the list.
    std::map<std::string, size_t> position;
    std::set<std::string> ids;
    for (size_t i = 0; i < s.Items.size(); ++i) {
        const tr::Item& item = s.Items[i];
        position[item.Source] = i;
        // insert reports false for an ID seen before, so this checks the form and the uniqueness
        // together.
        EXPECT_TRUE(isDeviceID(item.ID) && ids.insert(item.ID).second) << item.ID;
        EXPECT_EQ(item.Destination, "Backup/in/" + item.Source) << item.Source;
        const auto want = expected.find(item.Source);
        ASSERT_NE(want, expected.end()) << terminalSafe(item.Source);
        EXPECT_EQ(item.Type, want->second.type) << item.Source;
        EXPECT_EQ(item.Size, want->second.size) << item.Source;
        EXPECT_EQ(item.Modified, want->second.modified) << item.Source;
        // For "Photos/2024/trip" the parent is "Photos/2024", which must already be in position: a
        // worker that goes through the list in order then has each folder before its contents. A
        // top-level item has no slash and nothing to check.
        const size_t slash = item.Source.rfind('/');
        if (slash != std::string::npos) {
            const auto parent = position.find(item.Source.substr(0, slash));
            ASSERT_NE(parent, position.end()) << item.Source << " before its folder";
        }
    }
    EXPECT_EQ(s.Items.size(), expected.size());
    // Checked before the lookup below, because position[] would add a missing path with index 0
    // and the wrong item would be compared.
    EXPECT_EQ(position.count("Photos/with space.txt"), 1u);
    EXPECT_EQ(s.Items[position["Photos/with space.txt"]].Modified, 1600000000);

    // Whole files under their final names, private, nothing left over.
    for (const Machine* m : {&source_, &destination_}) {
        struct stat st {};
        ASSERT_EQ(::stat(m->workerDir().c_str(), &st), 0);
        // The job files hold the key and the ticket, so nobody but the owner may enter the
        // directory or read them.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((m->workerDir() / (s.ID + ".job.json")).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(workerFiles(*m), std::set<std::string>{s.ID + ".job.json"});
    }

    // Receipts as the workers would leave them: the command ends once both
    // read "completed", not before.
    int64_t total = 0;
    for (const auto& item : s.Items) total += item.Size;
    tr::Receipt all = receipt(s.ID, tr::receipt::completed);
    all.Bytes = all.TotalBytes = total;
    all.CompletedItems = static_cast<int64_t>(s.Items.size());
    tr::Receipt some = receipt(s.ID, tr::receipt::transferring);
    // 100 bytes and three items, told by the destination, are what the 0/11 progress line is later
    // looked for with.
    some.Bytes = 100;
    some.TotalBytes = total;
    some.CompletedItems = 3;
    writeReceipt(source_, all);
    writeReceipt(destination_, some);
    EXPECT_EQ(running.wait_for(3s), std::future_status::timeout);
    writeReceipt(destination_, all);
    auto done = running.get();
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    const std::string id = copyIdIn(done.out);
    EXPECT_NE(done.out.find("Copy " + id + ": " + std::to_string(expected.size()) +
                            " items (4.9 KiB) from Source PC to Dest PC, in 1 job."),
              std::string::npos)
        << done.out;
    // Four folders come first in the job: three items done are no file.
    EXPECT_NE(done.out.find("0/11 files  100 B/4.9 KiB  "), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("11/11 files  4.9 KiB/4.9 KiB  "), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Left out 2 entries"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Photos/link-to-empty"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Photos/a-fifo"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Copy " + id + ": 15 items copied (4.9 KiB), 0 already there, 0 failed.\nCopy completed."),
              std::string::npos)
        << done.out;
    const phone::CopyRecord record = copyRecord(id);
    ASSERT_EQ(record.Jobs.size(), 1u);
    EXPECT_EQ(record.Jobs[0].ID, s.ID);
    EXPECT_EQ(record.Jobs[0].Status, "completed");
    EXPECT_FALSE(fs::exists(base_ / "profile" / "copies" / (id + ".plan.json"))) << "kept only until all is written";

    // One SSH connection per computer carried the listing, the writes and
    // every poll, and it is closed at the end.
    EXPECT_EQ(logged(source_, "Accepted publickey"), logins[0] + 1);
    EXPECT_EQ(logged(destination_, "Accepted publickey"), logins[1] + 1);
    // sshd logs the end of a connection in its own time, maybe after the command has exited, so
    // this is waited for. The logins were logged long before.
    EXPECT_TRUE(eventually([&] { return connectionsEnded(source_) == logouts[0] + 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return connectionsEnded(destination_) == logouts[1] + 1; }, 10s));

    // Looked for in the source's home, in the folder itself and in the test's own working
    // directory, which is where a shell on either side could have run the planted touch commands.
    for (const char* planted : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(source_.home / planted)) << planted;
        EXPECT_FALSE(fs::exists(photos / planted)) << planted;
        EXPECT_FALSE(fs::exists(fs::path(planted))) << planted;
    }
}

TEST_F(PhoneCopy, AttentionFailsWithTheErrorThenRetryAndCancelWriteTheirFiles) {
    writeFile(source_.home / "notes.txt", "notes");
    // Nothing after the colon means the destination's home itself, so the item's destination is
    // plain "notes.txt".
    auto running = copyInBackground({"Source PC:notes.txt", "Dest PC:"});
    auto job = awaitJob(destination_, &running);
    if (!job) {
        auto ended = running.get();
        FAIL() << ended.out << ended.err;
    }
    const std::string id = job->second.ID;
    ASSERT_EQ(job->second.Items.size(), 1u);
    EXPECT_EQ(job->second.Items[0].Destination, "notes.txt");

    // The item the job stopped at, with the worker's text, reaches the
    // terminal escaped; --failed lists it again.
    writeReceipt(source_, receipt(id, tr::receipt::completed));
    // ESC [2J clears a terminal when it is printed raw; the listing must show it as the visible
    // characters \x1B[2J. The source has completed, so the job ends in attention because of one
    // side alone.
    writeReceipt(destination_, receipt(id, tr::receipt::attention, 1, "Copy needs review.\x1b[2J"));
    auto failed = running.get();
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    const std::string listedItem = "Failed:\n  notes.txt -> Dest PC:notes.txt: Copy needs review.\\x1B[2J\n";
    // The source's completed receipt does not make the item copied: it counts as failed as long as
    // the destination has not taken it.
    EXPECT_NE(failed.out.find("0 items copied (0 B), 0 already there, 1 failed.\n" + listedItem), std::string::npos)
        << failed.out;
    EXPECT_NE(failed.out.find("copy --retry " + copyIdIn(failed.out)), std::string::npos) << failed.out;
    auto again = phone({"copy", "--failed", copyIdIn(failed.out)});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, listedItem);
    // The worker's text may come out on either stream, so both are searched for a raw ESC byte,
    // and the later listing too.
    for (const auto* text : {&failed.err, &failed.out, &again.out}) EXPECT_EQ(text->find('\x1b'), std::string::npos);

    // A job neither computer holds: refused, nothing written.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    // Given a job's ID, the command needs both computers named as well; a copy's ID, used in the
    // tests further down, is enough by itself.
    auto missing = copy({"--retry", unknown, "Source PC", "Dest PC"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("No copy job " + unknown + " on Source PC"), std::string::npos) << missing.err;

    // Retry: one more than the attempt the destination got to (its progress
    // file is ahead of its receipt); the completed source is left alone.
    // The attention of attempt 1 is history while attempt 3 is awaited.
    tr::state progress;
    // The receipt says attempt 1 and the progress file 2. The higher one counts, so attempt 3 is
    // asked for; going by the receipt alone would ask for 2, which has already begun.
    progress.Attempt = 2;
    writeWorkerFile(destination_, id + ".state.json", json::encode(progress));
    auto retrying = std::async(std::launch::async, [&] { return copy({"--retry", id, "Source PC", "Dest PC"}); });
    ASSERT_TRUE(eventually([&] { return fs::exists(destination_.workerDir() / (id + ".retry")); }));
    EXPECT_EQ(readFile(destination_.workerDir() / (id + ".retry")), "{\"attempt\":3}");
    EXPECT_FALSE(fs::exists(source_.workerDir() / (id + ".retry")));
    EXPECT_EQ(retrying.wait_for(3s), std::future_status::timeout);
    // Only the destination reports attempt 3. The source's receipt still says attempt 0, and being
    // completed it counts all the same.
    writeReceipt(destination_, receipt(id, tr::receipt::completed, 3));
    auto retried = retrying.get();
    EXPECT_EQ(retried.exitCode, 0) << retried.out << retried.err;
    EXPECT_NE(retried.out.find("attempt 3"), std::string::npos) << retried.out;

    // Both sides have completed by now. The cancel files are written nevertheless, and the command
    // ends without waiting for a receipt to answer them.
    auto cancelled = copy({"--cancel", id, "Source PC", "Dest PC"});
    EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
    for (const Machine* m : {&source_, &destination_}) {
        EXPECT_TRUE(fs::is_regular_file(m->workerDir() / (id + ".cancel"))) << m->name;
        for (const auto& name : workerFiles(*m)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
}

// A folder of ten files in jobs of two: the folder's job alone first (the
// others fill it), then four at a time, in the order of their IDs, the
// next as one ends. Stopped, the copy goes on where it is, and following
// it again writes the rest.
TEST_F(PhoneCopy, JobsAreWrittenFourAtATimeAfterTheirFolderAndFollowingAgainWritesTheRest) {
    // Sizes 1 to 10 add up to the 55 B waited for below. Ten files in twos are five jobs, and the
    // folder's own job makes six.
    for (int i = 0; i < 10; ++i) writeFile(source_.home / "Tree" / ("f" + std::to_string(i)), std::string(i + 1, 'x'));
    fs::create_directories(destination_.home / "in");
    const size_t logouts[2] = {connectionsEnded(source_), connectionsEnded(destination_)};
    auto following = copyInTheBackground({"--job-items", "2", "Source PC:Tree", "Dest PC:in"}, "following.out");
    ASSERT_TRUE(following);
    ASSERT_TRUE(following->waitFor("(55 B) from Source PC to Dest PC, in 6 jobs.", 60)) << following->output();
    const std::string id = copyIdIn(following->output());

    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 1; }, 30s)) << following->output();
    // The count has already reached 1, so only time can show that it stays there while the
    // folder's job is open.
    std::this_thread::sleep_for(2s);
    const auto first = jobIDs(destination_);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(jobIDs(source_), first);
    EXPECT_EQ(jobFile(destination_, *first.begin()).Items.size(), 1u);
    // Lets the five jobs that wait for the folder go ahead. Four are written and the fifth is held
    // back, so five job files lie on each computer, one of them completed.
    completeJob(*first.begin());
    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 5; }, 30s)) << following->output();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(jobIDs(destination_).size(), 5u) << "four pending at most";

    phone::CopyRecord record = copyRecord(id);
    ASSERT_EQ(record.Jobs.size(), 6u);
    for (size_t k = 0; k < 5; ++k) {
        if (k == 0) {
            EXPECT_EQ(record.Jobs[k].Status, "completed");
        }
        // The last one written is saved as such with the next change.
        if (k > 0) {
            EXPECT_TRUE(record.Jobs[k].Status == "written" || record.Jobs[k].Status == "writing") << k;
            EXPECT_GT(record.Jobs[k].ID, record.Jobs[k - 1].ID) << "written in the order workers take them";
            // After holds indexes into Jobs and not IDs: 0 is the folder's job.
            EXPECT_EQ(record.Jobs[k].After, std::vector<int64_t>{0});
            EXPECT_EQ(jobFile(source_, record.Jobs[k].ID).Items.size(), 2u);
        }
    }
    EXPECT_EQ(record.Jobs[5].Status, "planned");

    // SIGTERM (or Ctrl-C): the jobs stay, the connections close.
    EXPECT_EQ(following->stop(), 1);
    // Of the six jobs one is completed, four are pending and one is still planned, which gives the
    // 4 and the 1 of this line.
    EXPECT_NE(following->output().find("Stopped following; 4 jobs go on, and 1 more is written while the copy is followed."),
              std::string::npos)
        << following->output();
    EXPECT_NE(following->output().find("copy --follow " + id + "\n"), std::string::npos) << following->output();
    EXPECT_TRUE(eventually([&] { return connectionsEnded(source_) == logouts[0] + 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return connectionsEnded(destination_) == logouts[1] + 1; }, 10s));
    // Stopping the phone takes no job away, so the workers could carry on without it.
    EXPECT_EQ(jobIDs(source_).size(), 5u);

    // The jobs end while nobody follows. The new command finds these receipts when it starts, has
    // room again, and writes the sixth job.
    for (size_t k = 1; k < 5; ++k) completeJob(record.Jobs[k].ID);
    auto resumed = std::async(std::launch::async, [&] { return copy({"--json", "--follow", id}); });
    ASSERT_TRUE(eventually([&] { return jobIDs(destination_).size() == 6; }, 30s));
    std::set<std::string> last = jobIDs(destination_);
    // Taking away the five known IDs leaves the one just written, which continues their ascending
    // order.
    for (size_t k = 0; k < 5; ++k) last.erase(record.Jobs[k].ID);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_GT(*last.begin(), record.Jobs[4].ID);
    completeJob(*last.begin());
    auto done = resumed.get();
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;

    // Standard output holds only JSON records: progress, then the summary.
    std::vector<std::string> lines;
    // Splits at line breaks and keeps a last line without one: end is then npos, substr takes the
    // rest, and at moves to the end of the output.
    for (size_t at = 0; at < done.out.size();) {
        const size_t end = done.out.find('\n', at);
        lines.push_back(done.out.substr(at, end - at));
        at = end == std::string::npos ? done.out.size() : end + 1;
    }
    ASSERT_GE(lines.size(), 2u) << done.out;
    phone::ProgressRecord progress;
    ASSERT_TRUE(json::decode(lines.front(), progress)) << lines.front();
    EXPECT_EQ(progress.Kind, "progress");
    EXPECT_EQ(progress.Copy, id);
    EXPECT_EQ(progress.TotalFiles, 10);
    EXPECT_EQ(progress.TotalItems, 11);
    EXPECT_EQ(progress.TotalBytes, 55);
    // Four jobs of two files were complete before this command started, so its first record
    // already counts at least those 8.
    EXPECT_GE(progress.Files, 8);
    phone::SummaryRecord summary;
    ASSERT_TRUE(json::decode(lines.back(), summary)) << lines.back();
    EXPECT_EQ(summary.Kind, "summary");
    EXPECT_EQ(summary.Status, "completed");
    // The summary covers the whole copy and not just this command's share: 11 items, although only
    // the last two files were written since it started.
    EXPECT_EQ(summary.Copied, 11);
    EXPECT_EQ(summary.CopiedBytes, 55);
    EXPECT_EQ(summary.Failed, 0);
    EXPECT_TRUE(summary.Failures.empty());
    for (const auto& line : lines) EXPECT_TRUE(json::validate(line)) << line;

    auto listed = phone({"copies"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // rfind from position 0 can match only at the very start, so this checks what the output
    // begins with.
    EXPECT_EQ(listed.out.rfind("COPY ID", 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find("\n" + id + "  completed  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  11/11  55 B/55 B  Source PC:Tree -> Dest PC:in\n"), std::string::npos) << listed.out;
    auto exact = phone({"copies", "--bytes"});
    EXPECT_NE(exact.out.find("  11/11  55/55  Source PC:Tree -> Dest PC:in\n"), std::string::npos) << exact.out;
}

// Retry by the copy's ID: every job that ended in "attention", and every
// one that waits, gets a new attempt on each computer that has not
// completed it; completed jobs are left alone.
TEST_F(PhoneCopy, RetryAsksAgainForEveryJobThatFailedOrWaitsAndFailedListsTheItems) {
    // Four files of one byte in twos, and the folder's own job, make three jobs; these are also
    // the 5 items and 4 B of the last line.
    for (int i = 0; i < 4; ++i) writeFile(source_.home / "Tree" / ("f" + std::to_string(i)), "x");
    fs::create_directories(destination_.home / "in");
    auto following = copyInTheBackground({"--job-items", "2", "Source PC:Tree", "Dest PC:in"}, "retry.out");
    ASSERT_TRUE(following);
    ASSERT_TRUE(following->waitFor(" in 3 jobs.", 60)) << following->output();
    const std::string id = copyIdIn(following->output());
    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 1; }, 30s));
    completeJob(*jobIDs(destination_).begin());
    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 3; }, 30s)) << following->output();
    const phone::CopyRecord record = copyRecord(id);
    // Jobs[0] is the folder, completed above. Of the two file jobs one is to fail and the other to
    // wait for its computer.
    const std::string failing = record.Jobs[1].ID, waiting = record.Jobs[2].ID;

    // The first file of the failing job arrived, the second was refused.
    const tr::Job job = jobFile(destination_, failing);
    ASSERT_EQ(job.Items.size(), 2u);
    tr::state progress;
    // The progress file tells which items have arrived, so only the job's second file is left to
    // be listed as failed.
    progress.Items[job.Items[0].ID].Status = "completed";
    writeWorkerFile(destination_, failing + ".state.json", json::encode(progress));
    for (const Machine* m : {&source_, &destination_}) {
        writeReceipt(*m, receipt(failing, tr::receipt::attention, 0, std::string(tr::errNeedsReview.text)));
        writeReceipt(*m, receipt(waiting, tr::receipt::waiting, 0, std::string(tr::receipt::reconnectText)));
    }
    // The files of the waiting job are not in this text: waiting is no failure, although a retry
    // takes it up as well.
    const std::string listedItem = "Failed:\n  " + job.Items[1].Source + " -> Dest PC:" + job.Items[1].Destination +
                                   ": " + std::string(tr::errNeedsReview.text) + "\n";
    // The command still following picks the receipts up in its own time, so the listing is asked
    // for until it has caught up. That is also why the command is stopped only afterwards.
    ASSERT_TRUE(eventually([&] { return phone({"copy", "--failed", id}).out == listedItem; }, 30s))
        << phone({"copy", "--failed", id}).out;
    EXPECT_EQ(following->stop(), 1);

    auto retrying = std::async(std::launch::async, [&] { return copy({"--retry", id}); });
    const auto retried = [&](const Machine& m, const std::string& job) {
        return fs::exists(m.workerDir() / (job + ".retry"));
    };
    // Neither computer had completed either job, so all four retry files are expected.
    ASSERT_TRUE(eventually([&] {
        return retried(source_, failing) && retried(destination_, failing) && retried(source_, waiting) &&
               retried(destination_, waiting);
    }, 30s));
    // Attempt 0 is the highest either computer has told of, so 1 is asked for.
    EXPECT_EQ(readFile(destination_.workerDir() / (failing + ".retry")), "{\"attempt\":1}");
    EXPECT_FALSE(retried(source_, record.Jobs[0].ID) || retried(destination_, record.Jobs[0].ID));
    // Receipts of the failed attempt are history now.
    EXPECT_EQ(retrying.wait_for(2s), std::future_status::timeout);
    // These receipts carry the attempt that was asked for, which is what lets the command end.
    completeJob(failing, 1);
    completeJob(waiting, 1);
    auto done = retrying.get();
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("Asked Source PC and Dest PC to try 2 jobs of copy " + id + " again."), std::string::npos)
        << done.out;
    EXPECT_NE(done.out.find("5 items copied (4 B), 0 already there, 0 failed.\nCopy completed."), std::string::npos)
        << done.out;
    // The items that failed before are copied now, so nothing of the first attempt may linger in
    // the list.
    EXPECT_EQ(phone({"copy", "--failed", id}).out, "No failed items in copy " + id + ".\n");
}

// Cancel by the copy's ID: the running jobs get their cancel files, the
// jobs not yet written never are.
TEST_F(PhoneCopy, CancelStopsTheRunningJobsAndWritesNoMore) {
    // Six files in jobs of one and the folder's own job are seven. Once the folder is done, four
    // run and two are still planned, which gives the 4 and the 2 of the cancel message.
    for (int i = 0; i < 6; ++i) writeFile(source_.home / "Tree" / ("f" + std::to_string(i)), "x");
    fs::create_directories(destination_.home / "in");
    auto following = copyInTheBackground({"--job-items", "1", "Source PC:Tree", "Dest PC:in"}, "cancel.out");
    ASSERT_TRUE(following);
    ASSERT_TRUE(following->waitFor(" in 7 jobs.", 60)) << following->output();
    const std::string id = copyIdIn(following->output());
    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 1; }, 30s));
    completeJob(*jobIDs(destination_).begin());
    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 5; }, 30s)) << following->output();
    // Stopped before the cancel, so that the two unwritten jobs are held back by the cancel and
    // not by a command that had no room for them yet.
    EXPECT_EQ(following->stop(), 1);

    auto cancelled = copy({"--cancel", id});
    EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
    EXPECT_NE(cancelled.out.find("to cancel copy " + id + ": 4 jobs stop, and 2 jobs not yet written will not be."),
              std::string::npos)
        << cancelled.out;
    const phone::CopyRecord record = copyRecord(id);
    // Jobs[0] completed before the cancel, so only the four running ones are looked at here.
    for (size_t k = 1; k < 5; ++k) {
        for (const Machine* m : {&source_, &destination_})
            EXPECT_TRUE(fs::exists(m->workerDir() / (record.Jobs[k].ID + ".cancel"))) << k;
        // With no worker running, the test writes the receipts that answer the cancel files.
        for (const Machine* m : {&source_, &destination_})
            writeReceipt(*m, receipt(record.Jobs[k].ID, tr::receipt::cancelled, 0, "Copy cancelled."));
    }
    EXPECT_NE(phone({"copies"}).out.find("\n" + id + "  cancelled  "), std::string::npos);
    auto followed = copy({"--follow", id});
    EXPECT_EQ(followed.exitCode, 1) << followed.out << followed.err;
    // The one item copied is the folder, which has no bytes. The six not copied are the four
    // cancelled files and the two whose jobs were never written.
    EXPECT_NE(followed.out.find("1 item copied (0 B), 0 already there, 0 failed, 6 not copied.\nCopy cancelled."),
              std::string::npos)
        << followed.out;
    // Still the folder and the four: following a cancelled copy must not write the two jobs that
    // were held back.
    EXPECT_EQ(jobIDs(source_).size(), 5u);
    EXPECT_EQ(jobIDs(destination_).size(), 5u);
}

// The source's transfer directory, or the folder that holds it, is a link
// to somewhere else, where the job, its progress and completed receipts
// wait: no command reads or writes through it.
TEST_F(PhoneCopy, ATransferDirectoryBehindALinkIsRefusedByEveryCommand) {
    const std::string id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    const fs::path elsewhere = base_ / "elsewhere";
    // The link is once the upper folder and once v1 inside a real one. A check of the last part of
    // the path alone would miss the first case, since v1 is then a plain directory behind the
    // link.
    for (const std::string linked : {".fenn-transfers", ".fenn-transfers/v1"}) {
        SCOPED_TRACE(linked);
        for (Machine* m : {&source_, &destination_}) {
            // SetUp empties the homes once for each test, but both rounds of this loop need to
            // start afresh.
            fs::remove_all(m->home);
            fs::create_directories(m->home);
        }
        fs::remove_all(elsewhere);
        // In both rounds the source's worker directory ends up here: through the linked upper
        // folder, or through v1 as the link itself.
        fs::create_directories(elsewhere / "v1");
        if (linked == ".fenn-transfers") {
            fs::create_directory_symlink(elsewhere, source_.home / ".fenn-transfers");
        } else {
            fs::create_directories(source_.home / ".fenn-transfers");
            fs::create_directory_symlink(elsewhere / "v1", source_.home / ".fenn-transfers" / "v1");
        }
        for (const Machine* m : {&source_, &destination_}) {
            writeWorkerFile(*m, id + ".job.json", "{}");
            writeWorkerFile(*m, id + ".state.json", "{\"attempt\":1}");
            // A command that did read through the link would find the job completed and report
            // that, so the word must not turn up in its output. The destination gets the same
            // files in a real directory.
            writeReceipt(*m, receipt(id, tr::receipt::completed, 1));
        }
        // Makes sure that the files really went through the link; the checks below would mean
        // little otherwise.
        ASSERT_TRUE(fs::exists(elsewhere / "v1" / (id + ".receipt.json")));
        const auto before = workerFiles(source_);

        for (const char* mode : {"--follow", "--retry", "--cancel"}) {
            auto refused = copy({mode, id, "Source PC", "Dest PC"});
            EXPECT_EQ(refused.exitCode, 1) << mode << ": " << refused.out << refused.err;
            EXPECT_NE(refused.err.find("The transfer directory on Source PC is not a plain directory"),
                      std::string::npos)
                << mode << ": " << refused.err;
            EXPECT_EQ(refused.out.find("completed"), std::string::npos) << mode << ": " << refused.out;
        }
        // Listed through the link as before, so any file that a command had added or removed there
        // would show.
        EXPECT_EQ(workerFiles(source_), before);
        // The destination is in order, yet nothing may be written there either: the source's
        // directory has to be refused before a command leaves its file on the other computer.
        EXPECT_FALSE(fs::exists(destination_.workerDir() / (id + ".retry")));
        EXPECT_FALSE(fs::exists(destination_.workerDir() / (id + ".cancel")));
    }
    // Lies outside both homes, so the SetUp of the next test would not remove it.
    fs::remove_all(elsewhere);
}

// The whole road with the real transfer workers on both homes: what the
// phone writes is what they run, and what they report ends the command.
TEST_F(PhoneCopy, RealWorkersCarryOutTheJobThePhoneWrote) {
    // One MiB, so that this file takes more than a handful of bytes to carry over, with contents
    // that vary, so that bytes in the wrong place are noticed.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    const std::map<std::string, std::string> files = {{"Docs/sub/deep.txt", "deep"},
                                                      {"Docs/empty.txt", ""},
                                                      {"Docs/it's a -name\n.txt", "hostile"},
                                                      {"Docs/big.bin", big}};
    // Four files and the folders Docs and Docs/sub are the 6 items below. The other files add only
    // 11 bytes, so the total still reads 1.0 MiB.
    for (const auto& [path, content] : files) writeFile(source_.home / path, content);
    fs::create_directories(destination_.home / "Backup");

    std::vector<std::unique_ptr<BackgroundProcess>> workers;
    for (const Machine* m : {&source_, &destination_}) {
        const fs::path token = base_ / (m->settings.DeviceID + ".token");
        writeFile(token, m->settings.HostToken);
        // Replaces all permission bits, which leaves the token readable and writable by its owner
        // only.
        fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
        workers.push_back(BackgroundProcess::start(
            {FENN_COMPANION, "worker", "--home", m->home.string(), "--service", m->settings.Service, "--device",
             m->settings.DeviceID, "--token-file", token.string()},
            env(), (base_ / (m->settings.DeviceID + ".worker.out")).string()));
        ASSERT_TRUE(workers.back());
    }
    // The test writes no receipts here: the command can end only because both workers report the
    // job as completed.
    auto copied = copy({"Source PC:Docs", "Dest PC:Backup"});
    EXPECT_EQ(copied.exitCode, 0) << copied.out << copied.err;
    EXPECT_NE(copied.out.find(": 6 items copied (1.0 MiB), 0 already there, 0 failed.\nCopy completed."),
              std::string::npos)
        << copied.out;
    for (const auto& [path, content] : files)
        EXPECT_TRUE(fs::is_regular_file(destination_.home / "Backup" / path) &&
                    readFile(destination_.home / "Backup" / path) == content)
            << path;
    // A worker that is told to stop ends with 0, whereas a copy command stopped while following
    // ends with 1.
    for (auto& worker : workers) EXPECT_EQ(worker->stop(), 0) << worker->output();
}

// Folders already at the destination are copied into, files already there
// with the same content are left alone, and names taken by anything else
// are planned alone, after the rest, for the worker to refuse: a copy
// never replaces anything.
TEST_F(PhoneCopy, FoldersThereAreFilledSameFilesSkippedAndTakenNamesPlannedAlone) {
    const fs::path photos = source_.home / "Photos";
    // Of the seven entries, the folder Photos and same.txt are there already: 2 items, 4 B. The
    // other five are new.txt, other.txt, bigger.txt, sub and inner.txt with 1 + 4 + 1 + 0 + 1 = 7
    // bytes.
    writeFile(photos / "same.txt", "same");
    writeFile(photos / "other.txt", "AAAA");
    writeFile(photos / "bigger.txt", "b");
    writeFile(photos / "new.txt", "n");
    writeFile(photos / "sub" / "inner.txt", "i");
    const fs::path there = destination_.home / "in" / "Photos";
    writeFile(there / "same.txt", "same");
    // As long as the source's "AAAA", so the size cannot tell the two apart and the content has
    // to.
    writeFile(there / "other.txt", "BBBB");
    writeFile(there / "bigger.txt", "bb");
    writeFile(there / "sub", "a file where the source has a folder");

    auto following = copyInTheBackground({"Source PC:Photos", "Dest PC:in"}, "merge.out");
    ASSERT_TRUE(following);
    // One job for new.txt, one for each of the three taken names, and one for inner.txt, which
    // needs sub first. The folder Photos needs none, as it is there.
    ASSERT_TRUE(following->waitFor(" in 5 jobs.", 60)) << following->output();
    ASSERT_TRUE(following->waitFor("unless cleared first:", 10)) << following->output();
    const std::string out = following->output();
    const std::string id = copyIdIn(out);
    EXPECT_NE(out.find(": 5 items (7 B) from Source PC to Dest PC"), std::string::npos) << out;
    EXPECT_NE(out.find("2 items are already there (4 B) and left as they are."), std::string::npos) << out;
    EXPECT_NE(out.find("3 names at the destination are taken by something else"), std::string::npos) << out;
    for (const char* name : {"\n  in/Photos/other.txt", "\n  in/Photos/bigger.txt", "\n  in/Photos/sub"})
        EXPECT_NE(out.find(name), std::string::npos) << name << out;

    // The new file, and each taken name alone; what lies below the taken
    // folder waits for it.
    ASSERT_TRUE(eventually([&] { return jobIDs(source_).size() == 4; }, 30s)) << following->output();
    // Gives a fifth job time to show up if it were written too early. None of the four waits for a
    // folder's job, so they are written together from the start.
    std::this_thread::sleep_for(1s);
    // Compared as a set of lists, since jobs come in the order of their IDs and it does not matter
    // which of them holds which name.
    std::set<std::vector<std::string>> written;
    for (const auto& job : jobIDs(destination_)) {
        std::vector<std::string> destinations;
        for (const auto& item : jobFile(destination_, job).Items) destinations.push_back(item.Destination);
        written.insert(destinations);
    }
    EXPECT_EQ(written, (std::set<std::vector<std::string>>{
                           {"in/Photos/new.txt"}, {"in/Photos/other.txt"}, {"in/Photos/bigger.txt"}, {"in/Photos/sub"}}));
    const phone::CopyRecord record = copyRecord(id);
    ASSERT_EQ(record.Jobs.size(), 5u);
    EXPECT_EQ(record.Jobs[4].Status, "planned");
    // After gives the index of the job to wait for, which is looked up below to be sure that it is
    // the one that holds sub.
    ASSERT_EQ(record.Jobs[4].After.size(), 1u);
    EXPECT_EQ(jobFile(destination_, record.Jobs[size_t(record.Jobs[4].After[0])].ID).Items[0].Destination,
              "in/Photos/sub");
    EXPECT_EQ(record.SkippedItems, 2);
    EXPECT_EQ(following->stop(), 1);
    // No worker runs in this test, so these two show that the phone itself left the taken names
    // untouched.
    EXPECT_EQ(readFile(there / "other.txt"), "BBBB");
    EXPECT_EQ(readFile(there / "sub"), "a file where the source has a folder");
}

// The destination's free space is asked for before anything is written: a
// plan larger than a small file system there (a tmpfs) is refused with
// both figures; one that fits is written.
TEST_F(PhoneCopy, APlanLargerThanTheDestinationsFreeSpaceIsRefusedBeforeAnythingIsWritten) {
    const fs::path small = destination_.home / "small";
    fs::create_directories(small);
    // Mounting takes rights that a test run may not have, so a failure here skips the test.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    // Unmounts on every way out, also when an ASSERT returns early; otherwise the mount would
    // stand in the way of emptying the home. MNT_DETACH works even while some process still uses
    // the directory.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    for (int i = 0; i < 3; ++i) writeFile(source_.home / "Big" / ("part" + std::to_string(i)), std::string(3 << 20, 'b'));
    writeFile(source_.home / "Fits" / "one", std::string(1 << 20, 'f'));

    // Three files of 3 MiB are 9216 KiB, of which 1% is about 92 KiB; 2% of 8192 KiB is about 164
    // KiB. Together that is the 256.0 KiB kept free, and 9.0 plus 0.25 MiB, with the folder's
    // block, is shown as 9.3 MiB.
    auto refused = copy({"Source PC:Big", "Dest PC:small"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    // 9 MiB of files and a block for the folder; kept free: 1% of that and
    // 2% of the 8 MiB file system.
    EXPECT_NE(refused.err.find("Refused: the copy needs 9.3 MiB on Dest PC (9.0 MiB of files and folders, and 256.0 KiB "
                               "kept free), but the file system of \"small\" has 8.0 MiB free"),
              std::string::npos)
        << refused.err;
    // Not even the transfer directory may be made, on either computer.
    for (const Machine* m : {&source_, &destination_}) EXPECT_FALSE(fs::exists(m->home / ".fenn-transfers")) << m->name;
    EXPECT_TRUE(fs::is_empty(small));
    std::error_code ec;
    // The profile must not keep a record of the refused copy either. The records of earlier tests
    // are still there, so the search is for this copy's folder name in quotes.
    for (const auto& entry : fs::directory_iterator(base_ / "profile" / "copies", ec))
        EXPECT_FALSE(readFile(entry.path()).find("\"Big\"") != std::string::npos) << entry.path();

    // 1 MiB fits into the same file system, which shows that the refusal above came from the size
    // of the plan.
    auto fits = copyInTheBackground({"Source PC:Fits", "Dest PC:small"}, "fits.out");
    ASSERT_TRUE(fits);
    EXPECT_TRUE(eventually([&] { return jobIDs(destination_).size() == 1; }, 30s)) << fits->output();
    EXPECT_EQ(fits->stop(), 1);
}

TEST_F(PhoneCopy, RefusesWhatAJobCannotCarryBeforeWritingAnything) {
    writeFile(source_.home / "Photos" / "ok.txt", "ok");
    // Differs from Photos/ok.txt in case only. The two would become one file on a file system that
    // ignores case, so giving both to one copy is refused.
    writeFile(source_.home / "Other" / "OK.txt", "OK");
    // This name and CON.txt below are ordinary names here but not on Windows, where a colon is not
    // allowed in a file name and CON is a device even with an extension.
    writeFile(source_.home / "Colon" / "a:b.txt", "c");
    writeFile(source_.home / "Device" / "sub" / "CON.txt", "d");
    // The bytes 0xff and 0xfe never occur in UTF-8, so this name cannot be carried as text in a
    // JSON job.
    writeFile(source_.home / "Bytes" / "\xff\xfe.txt", "e");
    // The transfer folder exists on the source, so naming it is refused for what it is and not for
    // being absent. It holds v2 only, which lets the missing v1 at the end show that no job was
    // written.
    writeFile(source_.home / ".fenn-transfers" / "v2" / "x", "f");
    writeFile(destination_.home / "in" / "Photos" / "old.txt", "old");
    writeFile(destination_.home / "file", "not a folder");

    // error is a part of what the command prints to standard error, searched for and not compared
    // as a whole.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "Photos/../Photos" leads to a folder that could be copied, but it is refused for the ".." in
    // it. The folder "in" exists on the destination, as old.txt was written below it, so rows that
    // name it fail for another reason.
    const std::vector<Case> cases = {
        // The paths given.
        {{"Source PC:../etc", "Dest PC:in"}, "Refused: \"../etc\""},
        {{"Source PC:/etc/passwd", "Dest PC:in"}, "Refused: \"/etc/passwd\""},
        {{"Source PC:Photos/../Photos", "Dest PC:in"}, "Refused: \"Photos/../Photos\""},
        {{"Source PC:.fenn-transfers", "Dest PC:in"}, "Refused: \".fenn-transfers\""},
        {{"Source PC:Photos", "Dest PC:../out"}, "Refused: \"../out\""},
        {{"Source PC:Photos", "Dest PC:/tmp"}, "Refused: \"/tmp\""},
        {{"Source PC:Photos", "Dest PC:.fenn-transfers/v1"}, "Refused: \".fenn-transfers/v1\""},
        {{"Source PC:Photos", "Source PC:Photos/ok.txt", "Dest PC:in"}, "overlap"},
        {{"Source PC:Photos", "Source PC:Photos", "Dest PC:in"}, "overlap"},
        {{"Source PC:Photos", "Source PC:in"}, "two different computers"},
        // What the source holds.
        {{"Source PC:Colon", "Dest PC:in"}, "Refused: \"Colon/a:b.txt\" on Source PC"},
        {{"Source PC:Device", "Dest PC:in"}, "Refused: \"Device/sub/CON.txt\" on Source PC"},
        {{"Source PC:Bytes", "Dest PC:in"}, "not valid UTF-8"},
        {{"Source PC:Photos/ok.txt", "Source PC:Other/OK.txt", "Dest PC:in"}, "two items would land on \"in/OK.txt\""},
        {{"Source PC:Missing", "Dest PC:in"}, "No such file or directory"},
        // What the destination holds: the worker would stop at these.
        {{"Source PC:Other", "Dest PC:nowhere"}, "Refused: there is no folder \"nowhere\" on Dest PC"},
        {{"Source PC:Other", "Dest PC:file"}, "Refused: there is no folder \"file\" on Dest PC"},
    };
    // The rows run one after the other on the same homes; this works because a refused copy leaves
    // nothing behind that the next could stumble over.
    for (const auto& c : cases) {
        auto refused = copy(c.args);
        EXPECT_EQ(refused.exitCode, 1) << c.args[0] << "\n" << refused.out << refused.err;
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << c.args[0] << ": " << refused.err;
    }
    EXPECT_FALSE(fs::exists(source_.home / ".fenn-transfers" / "v1"));
    EXPECT_FALSE(fs::exists(destination_.home / ".fenn-transfers"));
    EXPECT_EQ(readFile(destination_.home / "in" / "Photos" / "old.txt"), "old");
}

}  // namespace
}  // namespace fenn::test
