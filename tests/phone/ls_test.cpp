// `fenn-phone ls` as the real program: one computer, a real sshd with a
// home of its own, reached through the real fenn-service with fenn-phone
// as ssh's ProxyCommand. Most tests play the worker: they read the search
// request the phone wrote and publish the feed and pages a worker would;
// the last one runs the real worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../e2e/process.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "host/ssh_probe.hpp"
#include "remote/client.hpp"
#include "phone_fixture.hpp"
#include "service_process.hpp"
#include "support/sshd_runner.hpp"
#include "support/test_computer.hpp"
#include "transfers/search/publish.hpp"
#include "transfers/search/request.hpp"

// POSIX defines this variable but leaves it to the program to declare it. Running::start copies
// the test's own environment from it.
extern char** environ;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace tr = fenn::transfers;
using namespace std::chrono_literals;

namespace fenn::test {
namespace {

// fenn-phone started as a shell starts a command on a terminal: leader of
// a process group of its own, to which Ctrl-C goes. Standard output and
// error go to separate files.
class Running {
public:
    // Starts the program and returns at once, so the test can play the worker while the phone
    // waits. A null result means it could not be started.
    static std::unique_ptr<Running> start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env, const fs::path& base) {
        // The constructor is private, which rules out make_unique.
        std::unique_ptr<Running> p(new Running);
        p->out_ = base.string() + ".out";
        p->err_ = base.string() + ".err";
        // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the
        // program gets just 0, 1 and 2 from here.
        const int out = ::open(p->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(p->err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::vector<std::string> vars;
        // The program inherits the test's environment, except for names that env sets itself.
        // Leaving those out here avoids handing it two entries for one name.
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
        }
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        // These are pointers into argv and vars, so neither may change before posix_spawn has
        // returned. The casts only satisfy its signature; it does not write to the strings.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
        args.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in, 0);
        posix_spawn_file_actions_adddup2(&fa, out, 1);
        posix_spawn_file_actions_adddup2(&fa, err, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose number is the new process's own ID. That is why the
        // signals below go to -pid_, which also reaches children such as ssh that stay in the
        // group.
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = ::posix_spawn(&p->pid_, args[0], &fa, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        // The program has its own copies by now; leaving these open would use up three descriptors
        // per run.
        for (const int fd : {out, err, in}) ::close(fd);
        if (rc != 0) return nullptr;
        return p;
    }
    // Kills a run the test gave up on, for example after a failed assertion, together with its
    // group, and then collects it so that no zombie stays. After wait() has seen the end, pid_ is
    // -1 and nothing is signalled, since the number may belong to another process by then.
    ~Running() {
        if (pid_ < 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Reads the whole file each time, so it shows everything printed so far, also while the
    // program still runs.
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }
    // Returns false when the time is up. The text may be anywhere in the output, including parts
    // printed before the call.
    bool waitOut(const std::string& text, std::chrono::seconds timeout = 30s) const {
        return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
    }
    bool waitErr(const std::string& text, std::chrono::seconds timeout = 30s) const {
        return eventually([&] { return err().find(text) != std::string::npos; }, timeout);
    }
    // Ctrl-C on the terminal: the signal goes to the whole group.
    void interrupt() const { ::kill(-pid_, SIGINT); }
    // The exit status once it ended; nullopt if it still runs after
    // `timeout`, -1 if a signal ended it.
    std::optional<int> wait(std::chrono::seconds timeout = 60s) {
        // A process can be collected only once, so later calls return the remembered status.
        if (pid_ < 0) return exit_;
        int status = 0;
        pid_t done = 0;
        // With WNOHANG, waitpid returns 0 while the program runs and its ID once it has ended. Any
        // other result also stops the polling and is reported as nullopt below.
        eventually([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; }, timeout);
        if (done != pid_) return std::nullopt;
        // From here on neither the destructor nor a later wait() touches the process ID again.
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }

private:
    Running() = default;
    pid_t pid_ = -1;
    int exit_ = -1;
    std::string out_, err_;
};

// This number and the text below must name the same moment. They match only in UTC, which the
// fixture's env() sets for the phone.
constexpr int64_t kMtime = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr const char* kMtimeText = "2023-11-14 22:13:20";

tr::searchEntry file(std::string path, int64_t size) { return {std::move(path), "file", size, kMtime}; }
// Folders carry size 0 and so are printed with "0 B", or "0" with --bytes.
tr::searchEntry folder(std::string path) { return {std::move(path), "directory", 0, kMtime}; }

// A size as the phone prints it: in human units, or exact with --bytes.
std::string shownSize(int64_t n, bool exact) {
    // Knows only the sizes these tests use: 1536 is 1.5 times 1024, and 5 shifted left by 30 is 5
    // GiB. A new size of 1024 or more needs its own line here; until then it fails the test
    // instead of being compared with a guessed text.
    if (exact) return std::to_string(n);
    if (n < 1024) return std::to_string(n) + " B";
    if (n == 1536) return "1.5 KiB";
    if (n == 5LL << 30) return "5.0 GiB";
    ADD_FAILURE() << "no expected text for " << n;
    return "";
}
// Type and size as the phone prints them.
std::string prefix(const tr::searchEntry& e, bool exact = false) {
    char head[64];
    // The type fills 9 columns, which is just the length of "directory"; then come a blank, the
    // size flush right in 12 columns and two blanks. The date therefore starts after 24
    // characters.
    std::snprintf(head, sizeof head, "%-9s %12s  ", e.Type.c_str(), shownSize(e.Size, exact).c_str());
    return head;
}
// What the phone must print for an entry (TZ=UTC).
std::string lineShowing(const tr::searchEntry& e, const std::string& shownPath, bool exact = false) {
    // The shown path is passed separately because the phone escapes some names, so it can differ
    // from the path in the entry.
    return prefix(e, exact) + kMtimeText + "  " + shownPath + "\n";
}
std::string line(const tr::searchEntry& e, bool exact = false) { return lineShowing(e, e.Path, exact); }
// Has to line up with prefix(): SIZE ends at column 22, like the sizes below it, and MODIFIED
// starts after 24 characters.
constexpr const char* kHeading = "TYPE              SIZE  MODIFIED             PATH\n";

// One service, one sshd and one pairing serve the whole suite, while the home starts empty for
// each test. ls() starts the phone without waiting for it; awaitRequest() picks up what it asked,
// and feed(), page() and ready() build the answer a worker would publish. Each answer must be made
// from the request it is meant for, because the phone tells a current feed from an old one by the
// request's ID.
class PhoneLs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/fenn-phone-ls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        for (auto d : {"phone-home", "data", "config", "home"}) fs::create_directories(base_ / d);
        home_ = base_ / "home";
        auto service = ServiceProcess::start(FENN_SERVICE, {"--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        auto key = runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;

        PairedComputer computer;
        computer.name = "Office PC";
        computer.home = home_;
        // Pairs through the same profile and environment that ls() uses, so the phone later finds
        // the computer by its name.
        pairComputer(*service_, key.out, [](std::vector<std::string> args) {
            args.insert(args.begin(), {FENN_PHONE, "--profile", profile()});
            return runProcess(args, "", env());
        }, computer);
        // Fatal assertions in pairComputer end only that function; without this check the suite
        // would go on with an unfinished computer.
        if (HasFatalFailure()) return;
        sshd_ = std::move(computer.sshd);
        settings_ = computer.settings;
        pairingID_ = computer.pairingID;
        // Assigned last: SetUp skips every test as long as this is null.
        online_ = std::move(computer.online);
    }

    // Takes things down in reverse order of their making, with the directory that holds their
    // files at the end.
    static void TearDownTestSuite() {
        online_.reset();
        sshd_.reset();
        service_.reset();
        fs::remove_all(base_);
    }

    // Unlike a full restart, this keeps the login and the pairing but removes all requests, feeds
    // and pages of the test before.
    void SetUp() override {
        if (!online_) GTEST_SKIP() << "the suite did not start";
        fs::remove_all(home_);
        fs::create_directories(home_);
    }

    static std::string profile() { return (base_ / "profile").string(); }
    // Apart from keeping the phone inside the test's directory, this fixes the time zone, since
    // the expected dates are written out in UTC.
    static std::map<std::string, std::string> env() {
        return {{"HOME", (base_ / "phone-home").string()},
                {"XDG_DATA_HOME", (base_ / "data").string()},
                {"XDG_CONFIG_HOME", (base_ / "config").string()},
                {"NO_PROXY", "*"},
                {"TZ", "UTC"}};
    }
    static fs::path workerDir() { return home_ / ".fenn-transfers" / "v1"; }
    // The worker's side of the check in searchRequest::valid: a request has to match this service
    // and this device.
    static tr::Config config() { return tr::Config{settings_.Service, settings_.DeviceID, "", ""}; }

    static std::vector<std::string> lsArgs(std::vector<std::string> args) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", profile(), "ls", "--identity", sshd_->clientKeyPath()});
        return args;
    }
    static std::unique_ptr<Running> ls(std::vector<std::string> args) {
        // Each run gets a number, so its output files, "ls-1.out" and "ls-1.err" for the first,
        // are not overwritten by the next.
        return Running::start(lsArgs(std::move(args)), env(), base_ / ("ls-" + std::to_string(++runs_)));
    }

    // The search request once there is one whose request ID is not
    // `previous`.
    static std::optional<tr::searchRequest> awaitRequest(const std::string& previous = "") {
        // Stays empty if no fitting request appears in time; callers assert on it and print what
        // the phone said on standard error.
        std::optional<tr::searchRequest> found;
        eventually([&] {
            std::error_code ec;
            // The phone makes this directory only when it first writes a request. With the error
            // code a missing directory is just an empty loop and the next poll looks again;
            // without it the iterator would throw.
            for (const auto& entry : fs::directory_iterator(workerDir(), ec)) {
                const std::string name = entry.path().filename().string();
                if (!name.ends_with(".search.json")) continue;
                tr::searchRequest r;
                // The phone rewrites one file for every ask, keeping ID and changing RequestID, so
                // the caller passes the last RequestID to wait for the next ask. With the default,
                // the first readable request is taken.
                if (!json::decode(readFile(entry.path()), r) || r.RequestID == previous) continue;
                EXPECT_EQ(name, r.ID + ".search.json");
                found = r;
                return true;
            }
            return false;
        });
        return found;
    }
    // A missing directory gives an empty set, as an empty one does.
    static std::set<std::string> workerFiles() {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(workerDir(), ec))
            names.insert(entry.path().filename().string());
        return names;
    }
    static bool requestGone(const tr::searchRequest& r) {
        return eventually([&] { return !fs::exists(workerDir() / (r.ID + ".search.json")); }, 10s);
    }

    // Replaces a worker file whole, as the worker does.
    static void publish(const std::string& name, const std::string& bytes) {
        // A rename within one directory replaces the file in a single step, so the phone, which
        // may read at any moment, sees the old bytes or the new ones and never half of them.
        const fs::path tmp = workerDir() / (name + ".test.tmp");
        writeFile(tmp, bytes);
        fs::rename(tmp, workerDir() / name);
    }
    // The name joins the search's ID, the cursor of the listing and a fresh token, so two pages of
    // one feed never share a file. The feed has to list this name for the page to belong to it.
    static std::string page(const tr::searchRequest& r, const std::string& cursor, const tr::searchPage& content) {
        const std::string name = r.ID + "-" + cursor + "-" + tr::searchToken().value() + ".search-page.json";
        publish(name, json::encode(content));
        return name;
    }
    // Repeats the ID, RequestID and path of the request, and names the cursor it was asked from as
    // Base. Callers set Cursor, Full and Pages themselves when the status is "ready".
    static tr::searchFeed feed(const tr::searchRequest& r, std::string_view status) {
        tr::searchFeed f;
        f.ID = r.ID;
        f.RequestID = r.RequestID;
        f.Path = r.Path;
        f.Base = r.Cursor;
        f.Status = std::string(status);
        return f;
    }
    // A "ready" feed answering `r` with `pages`, under a new cursor.
    static std::string ready(const tr::searchRequest& r, bool full, const std::vector<tr::searchPage>& pages) {
        tr::searchFeed f = feed(r, tr::feed::ready);
        // A new cursor for every answer, even one without changes. It is returned so the test can
        // check that the phone's next ask names it.
        f.Cursor = tr::searchToken().value();
        // True for a complete listing, false for changes relative to the cursor the request named.
        f.Full = full;
        f.CheckedAt = nowMillis();
        // The pages are on disk before the feed that names them. The other way round, the phone
        // could read the feed and find no page.
        for (const auto& p : pages) f.Pages.push_back(page(r, f.Cursor, p));
        publish(r.ID + ".search-feed.json", json::encode(f));
        return f.Cursor;
    }

    // Counts over the whole life of the sshd, which all tests share, so a test has to compare with
    // a count taken before its own run.
    static size_t logged(const std::string& what) {
        const std::string log = readFile(sshd_->logPath());
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }

    inline static fs::path base_, home_;
    inline static std::unique_ptr<ServiceProcess> service_;
    inline static std::unique_ptr<SshdRunner> sshd_;
    inline static std::unique_ptr<TestComputer> online_;
    inline static remote::Settings settings_;
    inline static std::string pairingID_;
    inline static int runs_ = 0;
};

TEST_F(PhoneLs, WritesAWholeRequestWaitsOutIndexingPrintsTheListingEscapedAndRemovesTheRequest) {
    auto run = ls({"--hidden", "Office PC", "Docs/"});
    ASSERT_TRUE(run);
    auto first = awaitRequest();
    ASSERT_TRUE(first) << run->err();
    const tr::searchRequest& r = *first;
    // Taken after the request was seen, so the time left on it is measured from no earlier than
    // its writing.
    const int64_t now = nowMillis();
    EXPECT_TRUE(r.valid(config(), now));
    EXPECT_TRUE(isDeviceID(r.ID) && isDeviceID(r.RequestID));
    EXPECT_EQ(r.Version, 1);
    EXPECT_EQ(r.DeviceID, settings_.DeviceID);
    EXPECT_EQ(r.PeerID, pairingID_);
    // The command said "Docs/"; the request holds the path without the slash at the end.
    EXPECT_EQ(r.Path, "Docs");
    EXPECT_TRUE(r.IncludeHidden);
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.Cursor, "");
    // Lapses on its own within minutes if the phone vanishes.
    EXPECT_GT(r.ExpiresAt, now + 60 * 1000);
    EXPECT_LE(r.ExpiresAt, now + 3600 * 1000);
    struct stat st {};
    ASSERT_EQ(::stat((workerDir() / (r.ID + ".search.json")).c_str(), &st), 0);
    // The mask leaves the nine permission bits: the owner may read and write, others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Comparing the whole set also shows that no temporary file stayed behind from writing the
    // request.
    EXPECT_EQ(workerFiles(), std::set<std::string>{r.ID + ".search.json"});

    // While the feed says "indexing" the phone waits, and asks again now and
    // then, since a first scan that fails shows only in the next answer.
    publish(r.ID + ".search-feed.json", json::encode(feed(r, tr::feed::indexing)));
    auto again = awaitRequest(r.RequestID);
    ASSERT_TRUE(again) << run->err();
    // A repeated ask belongs to the same search: the ID stays, only the RequestID is new. The
    // cursor is still empty because the phone holds no listing yet.
    EXPECT_EQ(again->ID, r.ID);
    EXPECT_EQ(again->Cursor, "");
    // An empty result means that the phone is still running.
    EXPECT_FALSE(run->wait(0s));
    EXPECT_NE(run->err().find("Indexing \"Docs\" on Office PC..."), std::string::npos) << run->err();

    // A feed for an older ask is not the answer.
    ready(r, true, {tr::searchPage{{file("stale.txt", 1)}, {}}});
    // That something does not happen cannot be waited for, so this is a fixed pause. A phone that
    // took the stale feed would have printed it and ended by now.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(run->wait(0s));

    // Two pages, each sorted; names that would steer a terminal.
    const tr::searchEntry a = file("a.txt", 3), sub = folder("sub"), hidden = file(".profile", 7);
    // The second literal is split because "c" is a hex digit and would be read as part of the
    // escape before it. The three bytes are U+202E, which reverses the direction of the text that
    // follows.
    const tr::searchEntry red = file("sub/\x1b[31mred\nline.txt", 12), bidi = file("z\xe2\x80\xae" "cod.exe", 5);
    const tr::searchEntry disk = file("disk.img", 5LL << 30), notes = file("notes.txt", 1536);
    ready(*again, true, {tr::searchPage{{hidden, a, disk, notes, sub}, {}}, tr::searchPage{{red, bidi}, {}}});
    EXPECT_EQ(run->wait(), 0) << run->err();
    EXPECT_EQ(run->out(), kHeading + line(hidden) + line(a) + line(disk) + line(notes) + line(sub) +
                              lineShowing(red, "sub/\\x1B[31mred\\x0Aline.txt") + lineShowing(bidi, "z\\u202Ecod.exe"));
    EXPECT_EQ(run->err().find('\x1b'), std::string::npos);

    // Only the request was the phone's to remove; nothing half-written is
    // left behind.
    EXPECT_TRUE(requestGone(r));
    for (const auto& name : workerFiles()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    // The feed is the worker's file, so the phone leaves it alone.
    EXPECT_TRUE(fs::exists(workerDir() / (r.ID + ".search-feed.json")));
}

TEST_F(PhoneLs, WatchPrintsEachChangeSetUntilCtrlCThenRemovesTheRequestOverTheSameConnection) {
    // Counted before the run, so that the check at the end sees only the logins of this one
    // command.
    const size_t logins = logged("Accepted publickey");
    auto run = ls({"--watch", "--limit", "1", "--bytes", "Office PC", "Work"});
    ASSERT_TRUE(run);
    auto r1 = awaitRequest();
    ASSERT_TRUE(r1) << run->err();
    EXPECT_FALSE(r1->IncludeHidden);
    const tr::searchEntry a = file("a.txt", 3), b = file("b.txt", 4), sub = folder("sub");
    // Three entries against a limit of 1: one is printed and the other two are only counted. The
    // phone must still remember all three, because the next answer removes b.txt, which was never
    // shown.
    const std::string c1 = ready(*r1, true, {tr::searchPage{{a, b, sub}, {}}});
    ASSERT_TRUE(run->waitOut(line(a, true))) << run->err();
    EXPECT_TRUE(run->waitErr("2 more entries not shown (--limit 1)")) << run->err();

    // The next ask names the listing held, with a fresh expiry.
    auto r2 = awaitRequest(r1->RequestID);
    ASSERT_TRUE(r2) << run->err();
    EXPECT_EQ(r2->ID, r1->ID);
    // Naming the cursor is what allows the worker to answer with changes only.
    EXPECT_EQ(r2->Cursor, c1);
    EXPECT_GE(r2->ExpiresAt, r1->ExpiresAt);
    EXPECT_TRUE(r2->valid(config(), nowMillis()));
    const tr::searchEntry a5 = file("a.txt", 5), c = file("c.txt", 1);
    // The entries do not say whether they are new or changed. The phone finds out from the listing
    // it holds: a.txt was there with size 3 and is now 5, while c.txt was not there at all.
    const std::string c2 = ready(*r2, false, {tr::searchPage{{a5, c}, {"b.txt"}}});
    // In path order, whatever the kind of change.
    const std::string changes =
        "changed  " + line(a5, true) + "removed  " + line(b, true) + "added    " + line(c, true);
    // Three lines appear although the limit is 1, so the limit cuts the first listing but not the
    // changes.
    ASSERT_TRUE(run->waitOut(changes)) << run->out() << run->err();

    // A folder that cannot be read for a while: said once, watched on.
    auto r3 = awaitRequest(r2->RequestID);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->Cursor, c2);
    publish(r3->ID + ".search-feed.json", json::encode(feed(*r3, tr::feed::unavailable)));
    EXPECT_TRUE(run->waitErr("\"Work\" on Office PC cannot be listed")) << run->err();
    EXPECT_TRUE(run->waitErr("; still watching")) << run->err();

    // The worker started over (a full listing under a new cursor): only
    // what differs from the listing held is printed.
    auto r4 = awaitRequest(r3->RequestID);
    ASSERT_TRUE(r4);
    // The failed answer brought no listing, so the phone still holds the one of c2 and asks from
    // there.
    EXPECT_EQ(r4->Cursor, c2);
    const tr::searchEntry fresh = file("sub/new.txt", 9);
    // a.txt, c.txt and sub are the same as in the listing held, which leaves sub/new.txt as the
    // only line to print.
    const std::string c4 = ready(*r4, true, {tr::searchPage{{a5, c, sub, fresh}, {}}});
    ASSERT_TRUE(run->waitOut("added    " + line(fresh, true))) << run->out();

    // Nothing changed: nothing printed.
    auto r5 = awaitRequest(r4->RequestID);
    ASSERT_TRUE(r5);
    EXPECT_EQ(r5->Cursor, c4);
    ready(*r5, false, {});
    // Waiting for one more ask before Ctrl-C gives the phone time to print something for the empty
    // answer, which the exact comparison below would catch.
    ASSERT_TRUE(awaitRequest(r5->RequestID));

    run->interrupt();
    EXPECT_EQ(run->wait(30s), 0) << run->err();
    // The whole output is compared, so a repeated heading, a reprinted listing or a line for an
    // empty change set would fail here.
    EXPECT_EQ(run->out(), kHeading + line(a, true) + changes + "added    " + line(fresh, true));
    EXPECT_TRUE(requestGone(*r1));
    // Ctrl-C reached the command, not its SSH connection: one login did it
    // all.
    EXPECT_EQ(logged("Accepted publickey"), logins + 1);
}

TEST_F(PhoneLs, RefusesBadArgumentsAndMalformedOrOversizedWorkerFiles) {
    struct Usage {
        std::vector<std::string> args;
        int exit;
        std::string error;
    };
    // As with the other commands, 2 is for wrong usage and 1 for a well-formed request that is
    // refused. Here a missing path and a --limit of 0 or 200001 count as usage.
    for (const auto& c : std::vector<Usage>{
             {{"Office PC"}, 2, "never the home itself"},
             {{"Office PC", "."}, 1, "Refused: \".\""},
             {{"Office PC", "../etc"}, 1, "Refused: \"../etc\""},
             {{"Office PC", "/etc"}, 1, "Refused: \"/etc\""},
             {{"Office PC", ".fenn-transfers/v1"}, 1, "Refused: \".fenn-transfers/v1\""},
             {{"--limit", "0", "Office PC", "Docs"}, 2, "--limit takes a number"},
             {{"--limit", "200001", "Office PC", "Docs"}, 2, "--limit takes a number"},
             {{"Elsewhere", "Docs"}, 1, "No paired computer \"Elsewhere\""},
         }) {
        // These end without any worker, so they can simply be run to the end.
        auto refused = runProcess(lsArgs(c.args), "", env());
        EXPECT_EQ(refused.exitCode, c.exit) << c.args.back() << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(fs::exists(home_ / ".fenn-transfers"));

    // Each case answers the request with what a broken or hostile worker
    // directory could hold.
    using Answer = std::function<void(const tr::searchRequest&)>;
    const auto feedFile = [](const tr::searchRequest& r) { return r.ID + ".search-feed.json"; };
    const auto rawFeed = [&](std::string text) {
        // The text is copied into the returned function because the parameter is gone by the time
        // the case is run.
        return [&, text](const tr::searchRequest& r) { publish(feedFile(r), text); };
    };
    // Starts from a feed that is right for the request and lets the case change one thing, so a
    // refusal can only come from that change.
    const auto withFeed = [&](std::function<void(tr::searchFeed&)> change) {
        return [&, change](const tr::searchRequest& r) {
            tr::searchFeed f = feed(r, tr::feed::ready);
            f.Cursor = tr::searchToken().value();
            f.Full = true;
            change(f);
            publish(feedFile(r), json::encode(f));
        };
    };
    const auto withPage = [&](std::string text) {
        return [&, text](const tr::searchRequest& r) {
            tr::searchFeed f = feed(r, tr::feed::ready);
            f.Cursor = tr::searchToken().value();
            f.Full = true;
            // The page has a proper name and is listed by a proper feed, so the phone gets as far
            // as reading its contents.
            const std::string name = r.ID + "-" + f.Cursor + "-" + tr::searchToken().value() + ".search-page.json";
            publish(name, text);
            f.Pages = {name};
            publish(feedFile(r), json::encode(f));
        };
    };
    std::vector<tr::searchEntry> many(513, file("x", 1));
    // The names run from f1000 to f1512. With equal lengths they are unique and already in path
    // order, so the number of entries is all that is left to object to.
    for (size_t i = 0; i < many.size(); ++i) many[i].Path = "f" + std::to_string(1000 + i);
    struct Case {
        std::string what;
        Answer answer;
        std::string error;
    };
    // The two oversized cases are one byte over their limits: 4 MiB plus 1 for the feed, and
    // 1048577, which is 1 MiB plus 1, for the page. Texts with control characters are there to
    // check that the phone escapes what it quotes from the worker.
    const std::vector<Case> cases = {
        {"limited", [&](const tr::searchRequest& r) { publish(feedFile(r), json::encode(feed(r, tr::feed::limited))); },
         "\"Docs\" on Office PC is beyond what its search service lists"},
        {"unavailable",
         [&](const tr::searchRequest& r) { publish(feedFile(r), json::encode(feed(r, tr::feed::unavailable))); },
         "\"Docs\" on Office PC cannot be listed"},
        {"unknown status", withFeed([](tr::searchFeed& f) { f.Status = "\x1b]0;pwned\x07"; }),
         "reports the unknown status \"\\x1B]0;pwned\\x07\""},
        {"feed not JSON", rawFeed("{\"version\":1,"), "Refused: the feed of the search on Office PC is malformed"},
        {"feed oversized", rawFeed(std::string(4 * 1024 * 1024 + 1, ' ')), "is larger than 4 MiB"},
        {"feed a link",
         [&](const tr::searchRequest& r) {
             // The file behind the link exists and can be read, so the refusal has to come from
             // the link and not from a missing file.
             writeFile(home_ / "secret", "{}");
             fs::create_symlink(home_ / "secret", workerDir() / feedFile(r));
         },
         "the search feed on Office PC is not a plain file"},
        {"page name escapes", withFeed([](tr::searchFeed& f) { f.Pages = {"../../secret"}; }),
         "the feed of the search on Office PC is malformed"},
        {"change set without a listing", withFeed([](tr::searchFeed& f) { f.Full = false; }),
         "the feed of the search on Office PC is malformed"},
        {"bad cursor", withFeed([](tr::searchFeed& f) { f.Cursor = "../x"; }), "is malformed"},
        {"page not JSON", withPage("{\"entries\":["), "is malformed"},
        {"page oversized", withPage(std::string(1048577, ' ')), "is larger than 1 MiB"},
        {"page of 513 entries", withPage(json::encode(tr::searchPage{many, {}})), "is malformed"},
        {"entry of another type", withPage(json::encode(tr::searchPage{{{"l", "link", 0, 0}}, {}})), "is malformed"},
        {"removal in a full listing", withPage(json::encode(tr::searchPage{{}, {"a"}})), "is malformed"},
    };
    for (const auto& c : cases) {
        auto run = ls({"Office PC", "Docs"});
        ASSERT_TRUE(run);
        auto r = awaitRequest();
        ASSERT_TRUE(r) << c.what << ": " << run->err();
        c.answer(*r);
        EXPECT_EQ(run->wait(), 1) << c.what << ": " << run->err();
        EXPECT_NE(run->err().find(c.error), std::string::npos) << c.what << ": " << run->err();
        EXPECT_EQ(run->err().find('\x1b'), std::string::npos) << c.what;
        // Not even the heading may appear: the phone must have checked the whole answer before it
        // starts to print.
        EXPECT_EQ(run->out(), "") << c.what;
        // The request has to be removed after a failure too, not only after a listing.
        EXPECT_TRUE(requestGone(*r)) << c.what;
        // SetUp runs once per test and not once per case, so the feeds, pages and links of this
        // case are cleared here.
        fs::remove_all(workerDir());
    }
}

// The whole road with the real transfer worker: what the phone writes is
// what it serves, and a file created on the computer shows as a change.
TEST_F(PhoneLs, RealWorkerListsTheFolderAndAFileCreatedThereAppearsUnderWatch) {
    writeFile(home_ / "Docs" / "a.txt", "abc");
    writeFile(home_ / "Docs" / "sub" / "b.txt", "b");
    const fs::path token = base_ / "worker.token";
    writeFile(token, settings_.HostToken);
    // The file holds the computer's credential, so only the owner may read it.
    fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
    auto worker = BackgroundProcess::start({FENN_COMPANION, "worker", "--home", home_.string(), "--service",
                                            settings_.Service, "--device", settings_.DeviceID, "--token-file",
                                            token.string()},
                                           env(), (base_ / "worker.out").string());
    ASSERT_TRUE(worker);

    auto run = ls({"--watch", "Office PC", "Docs"});
    ASSERT_TRUE(run);
    // In path order sub/b.txt comes after a.txt, so once it is printed the line for a.txt is there
    // as well and can be checked without waiting.
    ASSERT_TRUE(run->waitOut("  sub/b.txt\n", 60s)) << run->out() << run->err() << worker->output();
    // These files have real modification times the test does not know, so the part before the date
    // and the path after it are checked separately.
    EXPECT_NE(run->out().find(prefix(file("a.txt", 3))), std::string::npos) << run->out();
    EXPECT_NE(run->out().find("  a.txt\n"), std::string::npos) << run->out();

    writeFile(home_ / "Docs" / "new.txt", "hello");
    // "hello" is 5 bytes, which is the size expected in the line.
    EXPECT_TRUE(run->waitOut("added    " + prefix(file("new.txt", 5)), 60s)) << run->out() << run->err();
    EXPECT_TRUE(run->waitOut("  new.txt\n", 5s)) << run->out();

    // Fetched before Ctrl-C, because the phone deletes the request on its way out and its ID is
    // needed below.
    auto request = awaitRequest();
    ASSERT_TRUE(request);
    run->interrupt();
    EXPECT_EQ(run->wait(30s), 0) << run->err();
    EXPECT_TRUE(requestGone(*request));
    // Its request gone, the worker drops the search with its files.
    EXPECT_TRUE(eventually([&] {
        // Both the feed and the pages have names that begin with the search's ID, so this covers
        // everything the worker wrote for it.
        for (const auto& name : workerFiles())
            if (name.starts_with(request->ID)) return false;
        return true;
    }, 10s)) << worker->output();
    EXPECT_EQ(worker->stop(), 0) << worker->output();
}

}  // namespace
}  // namespace fenn::test
