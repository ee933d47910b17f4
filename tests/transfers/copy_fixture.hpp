// Two computers' homes, a job ticket between them from the connection
// service (in-process, on loopback), and what it takes to write a copy job
// into both worker directories and follow its receipts.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "../service/service_fixture.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "transfers/job.hpp"
#include "transfers/worker.hpp"

namespace fs = std::filesystem;

namespace fenn::transfers {

using namespace std::chrono_literals;

// Item IDs only need to be distinct within the test.
inline std::string newID() {
    // The counter is a plain static without a lock, so plans have to be built on one thread. The
    // first ID ends in 000000000001, and "%012d" pads to 36 characters, which with the terminator
    // fits the 40 bytes.
    static int next = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++next);
    return buf;
}

// Hashes in 64 KiB pieces, so the files of several hundred MiB that the tests use are not held in
// memory.
inline std::string fileDigest(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    Sha256 hash;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the fail bit. gcount() still tells how
        // many bytes arrived, so the tail is hashed and stale buffer contents are not.
        hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    return hash.hex();
}

class CopyJobTest : public service::TwoComputerTest {
protected:
    void SetUp() override {
        TwoComputerTest::SetUp();
        prepare();
        for (const char* side : {"src", "dst"}) fs::create_directories(fs::path(dir_) / side);
    }
    void TearDown() override {
        stopWorkers();
        if (!homes_.empty()) fs::remove_all(homes_);
    }

    // The two homes move to a fresh folder under `parent` (another file
    // system, say), removed at the end of the test.
    void homesUnder(const fs::path& parent) {
        std::string tmpl = (parent / "fenn-homes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        homes_ = tmpl;
        for (const char* side : {"src", "dst"}) fs::create_directories(homes_ / side);
    }

    fs::path home(bool source) const {
        return (homes_.empty() ? fs::path(dir_) : homes_) / (source ? "src" : "dst");
    }
    fs::path workerDir(bool source) const { return home(source) / ".fenn-transfers" / "v1"; }

    Config config(bool source) const {
        const auto& c = source ? source_ : destination_;
        return Config{service_->url(), c.DeviceID, c.HostToken, home(source).string()};
    }

    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of the statement, so the bytes can be read
        // back as soon as write() returns.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, which receipt() takes to mean that there is none
    // yet.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Items for `name` (a file or a folder tree under the source home),
    // landing under `into` on the destination, folders before their
    // contents.
    std::vector<Item> plan(const std::string& name, const std::string& into) const {
        std::vector<Item> items;
        // A std::function rather than a plain lambda, because the body calls itself by name for
        // each child.
        std::function<void(const std::string&)> add = [&](const std::string& rel) {
            struct stat st {};
            // lstat describes the entry itself, so a symbolic link would be planned as a file and
            // not walked into.
            EXPECT_EQ(::lstat((home(true) / rel).c_str(), &st), 0) << rel;
            // The planned name is kept below `into`: plan("photos", "backup") yields
            // backup/photos, then backup/photos/big and so on.
            const std::string dest = into + "/" + rel;
            if (S_ISDIR(st.st_mode)) {
                // The folder is pushed before the recursion adds its children, which gives the
                // folders-first order. The modification time is recorded in whole seconds.
                items.push_back(Item{newID(), rel, dest, std::string(kTypeDirectory), 0, st.st_mtim.tv_sec});
                std::vector<std::string> children;
                for (const auto& e : fs::directory_iterator(home(true) / rel)) children.push_back(e.path().filename());
                // Directory iteration has no defined order. Sorting makes the plan repeatable, and
                // the cancellation test needs "first" to come ahead of "second".
                std::sort(children.begin(), children.end());
                for (const auto& c : children) add(rel + "/" + c);
            } else {
                items.push_back(Item{newID(), rel, dest, std::string(kTypeFile), st.st_size, st.st_mtim.tv_sec});
            }
        };
        add(name);
        return items;
    }

    // The two sides' jobs mirror each other: the ID, ticket and key are shared, while device, peer
    // and role swap. Items are passed separately for each side, so a test can hand them differing
    // plans.
    Job jobFor(bool source, std::vector<Item> items) const {
        Job j;
        j.Version = 1;
        j.ID = job_.JobID;
        j.DeviceID = source ? source_.DeviceID : destination_.DeviceID;
        j.OtherDeviceID = source ? destination_.DeviceID : source_.DeviceID;
        j.PeerID = source ? job_.Source.PeerID : job_.Destination.PeerID;
        j.Role = std::string(source ? kRoleSource : kRoleDestination);
        j.Ticket = job_.Ticket;
        j.Key = key_;
        j.Items = std::move(items);
        return j;
    }

    void writeJob(bool source, const Job& j) {
        fs::create_directories(workerDir(source));
        // create_directories leaves whatever group and other bits the umask allows, and these two
        // calls reduce both levels to the owner alone.
        fs::permissions(home(source) / ".fenn-transfers", fs::perms::owner_all);
        fs::permissions(workerDir(source), fs::perms::owner_all);
        write(workerDir(source) / (j.ID + ".job.json"), json::encode(j));
    }

    void writeBoth(const std::vector<Item>& items) {
        writeJob(true, jobFor(true, items));
        writeJob(false, jobFor(false, items));
    }

    std::optional<Receipt> receipt(bool source) const {
        Receipt r;
        const std::string text = read(workerDir(source) / (job_.JobID + ".receipt.json"));
        // A receipt that is absent, empty or not decodable counts as not there yet, so polling
        // simply tries again.
        if (text.empty() || !json::decode(text, r)) return std::nullopt;
        return r;
    }

    // Waiting and transferring are not ends, and neither is a missing receipt.
    static bool ended(const std::optional<Receipt>& r) {
        return r && (r->Status == receipt::completed || r->Status == receipt::attention ||
                     r->Status == receipt::cancelled);
    }

    void startWorkers(bool source = true, bool destination = true) {
        const WorkerOptions& options = options_;
        for (bool side : {true, false}) {
            if (side ? !source : !destination) continue;
            Context ctx;
            contexts_.push_back(ctx);
            workers_.push_back(boost::asio::co_spawn(io_, transfers::Run(ctx, config(side), options), boost::asio::use_future));
        }
    }

    void stopWorkers() {
        // Both are cancelled before either is waited for, so they wind down at the same time.
        for (auto& ctx : contexts_) ctx.cancel();
        for (auto& w : workers_) {
            // A fatal failure returns here, before get() could block without limit.
            ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << "a worker did not stop";
            auto st = w.get();
            EXPECT_TRUE(st) << st.error().text();
        }
        // A future gives its result once, so the lists must be emptied before TearDown() calls
        // this again.
        contexts_.clear();
        workers_.clear();
    }

    // Waits until `done` holds for the two receipts.
    bool waitFor(std::function<bool(const std::optional<Receipt>&, const std::optional<Receipt>&)> done,
                 std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done(receipt(true), receipt(false))) return true;
            std::this_thread::sleep_for(50ms);
        }
        // What the two sides said last, so that a wait that ran out tells
        // how far the job got.
        for (bool source : {true, false}) {
            const std::string text = read(workerDir(source) / (job_.JobID + ".receipt.json"));
            std::fprintf(stderr, "waited %lld s; the %s's receipt: %s\n", static_cast<long long>(limit.count()),
                         source ? "source" : "destination", text.empty() ? "(none)" : text.c_str());
        }
        return false;
    }

    static bool eventuallyTrue(const std::function<bool()>& cond, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return cond();
    }

    // An end may also be attention or cancelled, so callers still have to check the status.
    bool bothEnded(std::chrono::seconds limit = 60s) {
        return waitFor([](const auto& s, const auto& d) { return ended(s) && ended(d); }, limit);
    }

    std::vector<fs::path> partFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(home(false))) {
            if (e.path().filename().string().ends_with(".part")) out.push_back(e.path());
        }
        return out;
    }

    fs::path homes_;
    WorkerOptions options_ = [] {
        WorkerOptions o;
        o.connect.limit = 5s;
        return o;
    }();
    std::string key_ = base64Encode(std::string(32, '\x5a'), Base64::UrlRaw);
    std::vector<Context> contexts_;
    std::vector<std::future<Status>> workers_;
};

}  // namespace fenn::transfers
