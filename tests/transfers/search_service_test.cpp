// The search service inside a real worker, with the connection service
// (in-process, on loopback) as the source of pairings and a phone that
// writes requests and reads feeds the way the app does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include "../service/service_fixture.hpp"
#include "core/clock.hpp"
#include "event_recorder.hpp"
#include "transfers/search/publish.hpp"
#include "transfers/worker.hpp"

namespace fs = std::filesystem;

namespace fenn::transfers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Zero-padding makes the text order equal the numeric order, which the lowest-ID test needs:
// unpadded, 17 would sort before 3. The digits start at offset 24, where answer reads the number
// back.
std::string searchID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// The counter lives as long as the process, so no two asks share an ID. answer depends on that to
// tell a new feed from the one it replaces.
std::string newRequestID() {
    static int next = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "eeeeeeee-0000-4000-8000-%012d", ++next);
    return buf;
}

// Runs the worker on the base fixture's io_ against a home directory, and plays the phone through
// files: put writes a request, feed and answer poll for the result, entries reads its pages.
// Options and counters that must hold from the beginning are set before start.
class SearchServiceTest : public service::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        computer_ = enroll("Desk");
        phone_ = pair(computer_);
        home_ = fs::path(dir_) / "home";
        fs::create_directories(worker());
        // fs::permissions replaces the mode by default, so both directories end up open to their
        // owner only, whatever the umask gave them.
        fs::permissions(home_ / ".fenn-transfers", fs::perms::owner_all);
        fs::permissions(worker(), fs::perms::owner_all);
        // Short intervals, so that new requests and pairing changes are noticed within a fraction
        // of a second and the fixed waits below span several rounds.
        options_.tick = 100ms;
        options_.peerInterval = 500ms;
    }
    void TearDown() override { stop(); }

    fs::path worker() const { return home_ / ".fenn-transfers" / "v1"; }

    void start() {
        WorkerOptions options;
        // The search options are copied, so changing options_ after this has no effect on the
        // running worker. Counters and events go in by pointer and stay shared with it.
        options.search = options_;
        options.counters = &counters_;
        options.events = &events_;
        const Config config{service_->url(), computer_.DeviceID, computer_.HostToken, home_.string()};
        // The future receives the worker's final Status, which stop collects. The worker uses
        // members of this fixture, so it has to finish before they are destroyed.
        worker_ = asio::co_spawn(io_, transfers::Run(ctx_, config, options), asio::use_future);
    }
    void stop() {
        ctx_.cancel();
        // Covers a test that ended before start and a second call, since get leaves the future
        // invalid.
        if (!worker_.valid()) return;
        ASSERT_EQ(worker_.wait_for(30s), std::future_status::ready) << "the worker did not stop";
        auto st = worker_.get();
        EXPECT_TRUE(st) << st.error().text();
    }

    static void file(const fs::path& p, const std::string& bytes = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }

    // A request that is valid for an hour. Calling it again with the same n gives the same search
    // under a new request ID, so putting it replaces the earlier file and counts as a new ask.
    searchRequest request(int n, const std::string& path) const {
        searchRequest r;
        r.Version = 1;
        r.ID = searchID(n);
        r.DeviceID = computer_.DeviceID;
        r.PeerID = phone_.PairingID;
        r.Path = path;
        r.Enabled = true;
        r.ExpiresAt = nowMillis() + 3600000;
        r.RequestID = newRequestID();
        return r;
    }
    // Whole, as the phone's SSH client writes it: a temporary name, then a
    // rename.
    void put(const searchRequest& r) const {
        const fs::path tmp = worker() / (r.ID + ".tmp-phone");
        // The stream is a temporary and closes at the end of this statement, so the bytes are
        // written out before the rename.
        std::ofstream(tmp, std::ios::binary) << json::encode(r);
        fs::rename(tmp, worker() / (r.ID + ".search.json"));
    }

    std::optional<searchFeed> feed(int n) const {
        std::ifstream in(worker() / (searchID(n) + ".search-feed.json"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        searchFeed f;
        // A file that is absent, empty or not decodable gives no feed, so callers can simply poll
        // until one appears.
        if (text.empty() || !json::decode(text, f)) return std::nullopt;
        return f;
    }
    // The feed that answers `r`, once there is one.
    std::optional<searchFeed> answer(const searchRequest& r, std::chrono::milliseconds limit = 10s) const {
        std::optional<searchFeed> f;
        // The feed's file is named after the search, not the ask, so it may still hold the
        // previous answer. "...-000000000012" gives 12, and only a matching RequestID ends the
        // wait.
        eventually([&] { return (f = feed(std::stoi(r.ID.substr(24)))) && f->RequestID == r.RequestID; }, limit);
        // After a timeout f may hold the answer to an earlier ask; it is dropped so that the
        // caller gets no stale feed.
        if (f && f->RequestID != r.RequestID) f.reset();
        return f;
    }
    // What the feed's pages carry, path to entry.
    std::map<std::string, searchEntry> entries(const searchFeed& f) const {
        // The pages are merged by path, so how the entries are divided among them does not matter
        // to a test.
        std::map<std::string, searchEntry> out;
        for (const auto& name : f.Pages) {
            std::ifstream in(worker() / name, std::ios::binary);
            searchPage p;
            EXPECT_TRUE(json::decode(std::string((std::istreambuf_iterator<char>(in)), {}), p)) << name;
            for (auto& e : p.Entries) out[e.Path] = e;
        }
        return out;
    }
    size_t searchFiles(std::string_view suffix) const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(worker())) n += e.path().filename().string().ends_with(suffix);
        return n;
    }

    // Tries the condition about every 20 ms and once more after the limit, so one that came true
    // during the last sleep still counts. The condition runs many times, and anything it writes is
    // written each time.
    static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return cond();
    }

    remote::Settings computer_;
    service::Paired phone_;
    fs::path home_;
    SearchOptions options_;
    WorkerCounters counters_;
    EventRecorder events_;
    Context ctx_;
    std::future<Status> worker_;
};

TEST_F(SearchServiceTest, SixteenScopesGoToTheLowestIDsAndEndedOnesLoseTheirFiles) {
    file(home_ / "docs" / "a.txt");
    // Written highest first: the order of the directory must not matter.
    for (int n = 17; n >= 1; --n) put(request(n, "docs"));
    start();
    // Search 17 only needs some feed here; its status is checked afterwards. The first sixteen
    // must be ready together.
    ASSERT_TRUE(eventually([&] {
        for (int n = 1; n <= 16; ++n) {
            if (!feed(n) || feed(n)->Status != "ready") return false;
        }
        return feed(17).has_value();
    }));
    auto limited = feed(17);
    EXPECT_EQ(limited->Status, "limited");
    // Zero, as this folder was not scanned for the seventeenth search: it was turned away for want
    // of a place.
    EXPECT_EQ(limited->CheckedAt, 0);
    EXPECT_EQ(limited->Cursor, "");
    EXPECT_TRUE(limited->Pages.empty());
    EXPECT_EQ(entries(*feed(1)).size(), 1u);

    // Disabled: its files go at once, no feed comes back, and the waiting
    // search takes the free place.
    searchRequest off = request(3, "docs");
    off.Enabled = false;
    // The page names must be taken now, because the feed that lists them goes away with the
    // search.
    const auto pages3 = feed(3)->Pages;
    put(off);
    ASSERT_TRUE(eventually([&] { return !feed(3) && feed(17) && feed(17)->Status == "ready"; }));
    for (const auto& p : pages3) EXPECT_FALSE(fs::exists(worker() / p)) << p;
    // Five ticks, time enough for a feed to reappear if the disabled request were taken up again.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(feed(3));

    // Expired.
    searchRequest lapsing = request(4, "docs");
    // Far enough ahead that the worker still accepts the request when it reads it, and soon enough
    // to lapse while the test waits.
    lapsing.ExpiresAt = nowMillis() + 1500;
    put(lapsing);
    ASSERT_TRUE(eventually([&] { return !feed(4); }));

    // Unpaired: every search ends, with its pages.
    auto revoked = run(client_->Revoke(Context(), phone_.PairingID, computer_));
    ASSERT_TRUE(revoked) << revoked.error().text();
    EXPECT_TRUE(eventually([&] { return searchFiles("-feed.json") == 0 && searchFiles(".search-page.json") == 0; }));
}

TEST_F(SearchServiceTest, AChangedPathStartsOverWithAFullListing) {
    file(home_ / "docs" / "a.txt");
    file(home_ / "other" / "b.txt");
    file(home_ / "other" / "c.txt");
    searchRequest r = request(1, "docs");
    put(r);
    start();
    auto first = answer(r);
    ASSERT_TRUE(first && first->Status == "ready");

    // Asked again, the same search goes on.
    r.RequestID = newRequestID();
    put(r);
    first = answer(r);
    ASSERT_TRUE(first);

    r.Path = "other";
    // This cursor belongs to the listing of docs. The new scope cannot be expressed as changes to
    // that, so the feed must be full even though a cursor was sent.
    r.Cursor = first->Cursor;
    r.RequestID = newRequestID();
    put(r);
    // The new scope answers at once, "indexing" until its first scan (at
    // most 3 seconds after the previous one) and then, unasked, "ready".
    auto answered = answer(r);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->Path, "other");
    ASSERT_TRUE(eventually([&] { return feed(1) && feed(1)->Status == "ready" && feed(1)->Path == "other"; }));
    auto moved = feed(1);
    // The same request ID as in the first answer: the step from "indexing" to "ready" needed no
    // further ask.
    EXPECT_EQ(moved->RequestID, r.RequestID);
    EXPECT_TRUE(moved->Full);
    EXPECT_EQ(moved->Base, first->Cursor);
    auto got = entries(*moved);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.contains("b.txt") && got.contains("c.txt"));
    // Only two starts: the repeated ask for docs continued the running search, while the changed
    // path began another.
    EXPECT_EQ(events_.lines(), (std::vector<std::string>{"search started docs", "search started other"}));
}

TEST_F(SearchServiceTest, NothingIsScannedOrPublishedWhileATransferRuns) {
    file(home_ / "docs" / "a.txt");
    // The worker loop keeps the busy counter: one running download.
    counters_.downloads = 1;
    counters_.busy = 1;
    put(request(1, "docs"));
    start();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(feed(1)) << "not even an indexing feed";
    // Only the download count is cleared; the busy counter is left for the worker loop to bring
    // down, and the search has to follow it.
    counters_.downloads = 0;
    ASSERT_TRUE(eventually([&] { return feed(1) && feed(1)->Status == "ready"; }));
}

TEST_F(SearchServiceTest, AFileCreatedInAWatchedFolderIsInTheNextFeedWithinSeconds) {
    file(home_ / "docs" / "a.txt");
    searchRequest r = request(1, "docs");
    put(r);
    start();
    auto first = answer(r);
    ASSERT_TRUE(first && first->Status == "ready");

    // The periodic rescan is a minute away: only the watcher can tell.
    const auto created = std::chrono::steady_clock::now();
    file(home_ / "docs" / "new.txt", "fresh");
    std::string cursor = first->Cursor;
    std::optional<searchFeed> seen;
    // Each round asks with the cursor of the last answer. An answer without pages means nothing
    // has changed yet, and the loop goes on from its cursor until one brings pages.
    while (std::chrono::steady_clock::now() - created < 10s && !seen) {
        r.Cursor = cursor;
        r.RequestID = newRequestID();
        put(r);
        auto f = answer(r);
        ASSERT_TRUE(f && f->Status == "ready");
        // A known cursor was sent, so the answer is a change set, even when it is empty.
        EXPECT_FALSE(f->Full);
        if (!f->Pages.empty()) seen = f;
        cursor = f->Cursor;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(seen) << "the new file never came";
    const auto got = entries(*seen);
    ASSERT_EQ(got.size(), 1u);
    // Modified is copied from the entry itself, so this compares path, type and size only; "fresh"
    // is 5 bytes.
    EXPECT_EQ(got.begin()->second, (searchEntry{"new.txt", "file", 5, got.begin()->second.Modified}));
}

TEST_F(SearchServiceTest, AFolderThatGoesAwayIsUnavailableAndComesBackAsAChangeSet) {
    options_.changeDelay = 300ms;
    options_.rescanInterval = 1s;
    file(home_ / "docs" / "a.txt");
    searchRequest r = request(1, "docs");
    put(r);
    start();
    auto ready = answer(r);
    ASSERT_TRUE(ready && ready->Status == "ready");

    fs::rename(home_ / "docs", home_ / "away");
    // Longer than the one-second rescan interval, so the loss of the folder is noticed before the
    // phone asks again.
    std::this_thread::sleep_for(1500ms);
    r.Cursor = ready->Cursor;
    r.RequestID = newRequestID();
    put(r);
    auto gone = answer(r);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->Status, "unavailable");
    EXPECT_EQ(gone->Cursor, "");
    EXPECT_TRUE(gone->Pages.empty());

    // Added while the folder is away, so that on its return it differs from the last listing by
    // exactly this file.
    file(home_ / "away" / "b.txt");
    fs::rename(home_ / "away", home_ / "docs");
    // No new ask: the recovery is published by itself.
    ASSERT_TRUE(eventually([&] { return feed(1) && feed(1)->Status == "ready"; }));
    auto back = feed(1);
    EXPECT_FALSE(back->Full);
    // The listing from before the interruption still serves as the base. That is why a.txt, which
    // did not change, is absent from the entries below.
    EXPECT_EQ(back->Base, ready->Cursor);
    auto got = entries(*back);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.contains("b.txt"));
}

TEST_F(SearchServiceTest, AnUnreachableServiceEndsEverySearchUntilItAnswersAgain) {
    file(home_ / "docs" / "a.txt");
    searchRequest r = request(1, "docs");
    put(r);
    start();
    auto ready = answer(r);
    ASSERT_TRUE(ready && ready->Status == "ready" && !ready->Pages.empty());

    // The worker was given the service's URL at start, so the replacement has to listen on the
    // same port to be found again.
    const uint16_t port = service_->port();
    client_->Close();
    service_.reset();
    ASSERT_TRUE(eventually([&] { return searchFiles("-feed.json") == 0 && searchFiles(".search-page.json") == 0; }));

    service::ServiceOptions same;
    same.port = port;
    startService(same);
    // The request file was not touched in the meantime. The search resumes from it once the
    // pairing is confirmed, without the phone writing anything.
    ASSERT_TRUE(eventually([&] { return feed(1) && feed(1)->Status == "ready"; }));
    EXPECT_TRUE(feed(1)->Full);
    EXPECT_EQ(entries(*feed(1)).size(), 1u);
}

TEST_F(SearchServiceTest, ListingsOverTheByteBudgetReadLimited) {
    // Three files in each folder, far inside the entry budget: the short
    // folder's cost 387 bytes, the long one's (its 250-byte directory and
    // three 501-byte paths) 2,265, more than the whole budget.
    options_.byteBudget = 2048;
    for (char c : {'a', 'b', 'c'}) {
        file(home_ / "short" / std::string(1, c));
        file(home_ / "long" / std::string(250, 'x') / std::string(250, c));
    }
    searchRequest shortOne = request(1, "short"), longOne = request(2, "long");
    put(shortOne);
    put(longOne);
    start();
    ASSERT_TRUE(eventually(
        [&] { return feed(1) && feed(1)->Status == "ready" && feed(2) && feed(2)->Status != "indexing"; }));
    EXPECT_EQ(entries(*feed(1)).size(), 3u);
    const auto limited = feed(2);
    EXPECT_EQ(limited->Status, "limited");
    EXPECT_EQ(limited->Cursor, "");
    EXPECT_TRUE(limited->Pages.empty());
    // The pages on disk are just those of the short search, so the one that was limited left none
    // behind.
    EXPECT_EQ(searchFiles(".search-page.json"), feed(1)->Pages.size());
}

TEST_F(SearchServiceTest, RepeatedFullAsksOfAnUnchangedFolderRewriteNoPage) {
    options_.rescanInterval = 1s;
    options_.changeDelay = 300ms;
    for (int i = 0; i < 600; ++i) file(home_ / "docs" / ("f" + std::to_string(i)));
    // Records inode and modification time in nanoseconds for each page. A page replaced through a
    // rename gets a new inode and one written in place a new time, so either kind of rewrite
    // shows.
    auto pageFiles = [&](const std::vector<std::string>& names) {
        std::map<std::string, std::pair<ino_t, int64_t>> out;
        for (const auto& n : names) {
            struct stat st {};
            EXPECT_EQ(::stat((worker() / n).c_str(), &st), 0) << n;
            out[n] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
        }
        return out;
    };
    searchRequest r = request(1, "docs");
    put(r);
    start();
    auto first = answer(r);
    ASSERT_TRUE(first && first->Status == "ready");
    ASSERT_EQ(first->Pages.size(), 2u);
    const auto written = pageFiles(first->Pages);

    int64_t checked = first->CheckedAt;
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        std::this_thread::sleep_for(1500ms);  // past a rescan
        r.RequestID = newRequestID();
        put(r);
        auto again = answer(r);
        ASSERT_TRUE(again && again->Status == "ready");
        // Without a rescan between the asks, unchanged pages would prove nothing. A later
        // CheckedAt shows that the folder was read again and the listing found to be the same.
        EXPECT_GT(again->CheckedAt, checked) << "no rescan between the asks";
        checked = again->CheckedAt;
        EXPECT_TRUE(again->Full);
        // The cursor stands for the content of the listing, not for the ask or the scan, so it
        // stays the same while the folder does.
        EXPECT_EQ(again->Cursor, first->Cursor);
        EXPECT_EQ(again->Pages, first->Pages);
        EXPECT_EQ(pageFiles(again->Pages), written);
        EXPECT_EQ(searchFiles(".search-page.json"), 2u);
    }

    // Changed: the next full ask gets a new listing, in full.
    file(home_ / "docs" / "new.txt");
    std::optional<searchFeed> changed;
    // The condition itself asks anew on each pass: an ask answered before the new file is noticed
    // still gets the old cursor, and a later one has to bring the new listing.
    ASSERT_TRUE(eventually([&] {
        r.RequestID = newRequestID();
        put(r);
        changed = answer(r);
        return changed && changed->Cursor != first->Cursor;
    }));
    EXPECT_TRUE(changed->Full);
    // The 600 files from the start and new.txt: the full listing, not just the change.
    EXPECT_EQ(entries(*changed).size(), 601u);
}

}  // namespace
}  // namespace fenn::transfers
