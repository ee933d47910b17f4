// Feeds and pages as the phone reads them from the worker directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <sys/stat.h>

#include "core/clock.hpp"
#include "transfers/search/publish.hpp"

namespace fs = std::filesystem;

namespace fenn::transfers {
namespace {

constexpr const char* kDevice = "11111111-1111-4111-8111-111111111111";
// Feed and page file names begin with this ID, so feedText and the name pattern in the first test
// depend on it.
constexpr const char* kSearch = "aaaaaaaa-0000-4000-8000-000000000001";

// Moves the entries into a shared constant object. A test that wants a changed listing builds a
// new one, so a listing already handed to the scope stays as it was.
std::shared_ptr<const searchListing> listingOf(searchListing entries) {
    return std::make_shared<const searchListing>(std::move(entries));
}

// n files, listed in an order that is not the path order.
searchListing files(int n) {
    // Counts down, so files(1100) runs from f01099 to f00000. The zero padding makes byte order
    // equal number order, and each size is the file's number, so f00007 has size 7.
    searchListing out;
    for (int i = n - 1; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        out.push_back(searchEntry{name, "file", i, 1700000000});
    }
    return out;
}

// A test sets scope_.current, calls ask to pose a request, then publish, and reads the result back
// from disk. The scope also keeps what the last publish delivered, so each publish depends on
// those before it.
class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-publish-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // The returned root is what publishSearch writes through, while worker() spells out the
        // same directory as a path for the tests to read.
        auto root = setUpDirectories(Config{"", kDevice, "", home_.string()});
        ASSERT_TRUE(root) << root.error().text();
        root_ = std::move(*root);
        scope_.request.ID = kSearch;
        scope_.request.Path = "docs";
        ask("");
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path worker() const { return home_ / ".fenn-transfers" / "v1"; }

    // The phone asks again, presenting `cursor`.
    void ask(const std::string& cursor) {
        // The counter is shared by all tests of the process and only grows, so no two asks carry
        // the same request ID and an earlier answer cannot pass for the current one.
        static int next = 0;
        char id[40];
        std::snprintf(id, sizeof id, "cccccccc-0000-4000-8000-%012d", ++next);
        scope_.request.RequestID = id;
        scope_.request.Cursor = cursor;
    }

    // A missing file reads as an empty string, which the callers that decode then report as a
    // failure.
    std::string read(const std::string& name) const {
        std::ifstream in(worker() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string feedText() const { return read(std::string(kSearch) + ".search-feed.json"); }
    searchFeed feed() const {
        searchFeed f;
        EXPECT_TRUE(json::decode(feedText(), f)) << feedText();
        return f;
    }
    searchPage page(const std::string& name) const {
        searchPage p;
        const std::string text = read(name);
        // Sits in the helper so that each page a test reads this way is also held to the size
        // limit.
        EXPECT_LE(text.size(), kPageMaxBytes);
        EXPECT_TRUE(json::decode(text, p)) << name;
        return p;
    }
    std::set<std::string> pagesOnDisk() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(worker())) {
            if (e.path().filename().string().ends_with(".search-page.json")) out.insert(e.path().filename());
        }
        return out;
    }

    // Goes through the file on disk instead of the scope, so the tests see what the phone would.
    // The served ID must equal the request's, which marks this ask as answered.
    searchFeed publish() {
        auto st = publishSearch(root_, scope_);
        EXPECT_TRUE(st) << st.error().text();
        EXPECT_EQ(scope_.served, scope_.request.RequestID);
        return feed();
    }

    fs::path home_;
    Root root_;
    // Holds the request, the current listing and the state of the last delivery. Replacing it with
    // a fresh one makes the next publish a first one.
    searchScope scope_;
};

// Follows one phone through four asks: everything, a change set, an empty change set and, after an
// outdated cursor, everything again.
TEST_F(PublishTest, FullListingThenChangesThenNoChangesAndPagesOfTwoFeedsKept) {
    scope_.current = listingOf(files(1100));
    scope_.checked = 1700000000123;
    const searchFeed first = publish();
    EXPECT_EQ(first.Status, "ready");
    EXPECT_TRUE(first.Full);
    EXPECT_EQ(first.Base, "");
    EXPECT_EQ(first.CheckedAt, 1700000000123);
    EXPECT_TRUE(std::regex_match(first.Cursor, std::regex("[0-9a-f]{32}"))) << first.Cursor;
    ASSERT_EQ(first.Pages.size(), 3u);
    std::vector<size_t> sizes;
    std::vector<std::string> paths;
    for (const auto& name : first.Pages) {
        EXPECT_TRUE(std::regex_match(name, std::regex(std::string(kSearch) + "-" + first.Cursor +
                                                      "-[0-9a-f]{32}\\.search-page\\.json")))
            << name;
        const searchPage p = page(name);
        sizes.push_back(p.Entries.size());
        EXPECT_TRUE(p.Removed.empty());
        for (const auto& e : p.Entries) paths.push_back(e.Path);
    }
    // 1100 entries at no more than 512 a page give 512, 512 and 76.
    EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 76}));
    // The listing went in backwards, so sorted paths show that publishing orders them. The set's
    // size then shows that no path appears twice.
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 1100u);

    // One file changed size and one was deleted.
    searchListing next = files(1100);
    next.erase(std::find_if(next.begin(), next.end(), [](auto& e) { return e.Path == "f00007"; }));
    // The size goes from 500 to 9 while type and time stay, so a comparison that left out the size
    // would miss it.
    std::find_if(next.begin(), next.end(), [](auto& e) { return e.Path == "f00500"; })->Size = 9;
    scope_.current = listingOf(next);
    // Presenting the cursor of the last feed is what earns a change set instead of a full listing.
    ask(first.Cursor);
    const searchFeed second = publish();
    EXPECT_EQ(second.Status, "ready");
    EXPECT_FALSE(second.Full);
    EXPECT_EQ(second.Base, first.Cursor);
    ASSERT_EQ(second.Pages.size(), 1u);
    const searchPage changes = page(second.Pages[0]);
    EXPECT_EQ(changes.Entries, (std::vector<searchEntry>{{"f00500", "file", 9, 1700000000}}));
    EXPECT_EQ(changes.Removed, (std::vector<std::string>{"f00007"}));

    // Nothing changed: a new cursor and no pages. This third feed retires
    // the first one's pages and keeps the second's.
    ask(second.Cursor);
    const searchFeed third = publish();
    EXPECT_FALSE(third.Full);
    EXPECT_TRUE(third.Pages.empty());
    EXPECT_NE(third.Cursor, second.Cursor);
    // Compared as text, because the empty list has to be written as [] and decoding might not show
    // the difference.
    EXPECT_TRUE(feedText().ends_with(R"("status":"ready","pages":[]})")) << feedText();
    EXPECT_EQ(pagesOnDisk(), std::set<std::string>(second.Pages.begin(), second.Pages.end()));

    // A cursor that is not the last one published gets everything again.
    ask(first.Cursor);
    const searchFeed again = publish();
    EXPECT_TRUE(again.Full);
    size_t total = 0;
    for (const auto& name : again.Pages) total += page(name).Entries.size();
    // One of the 1100 files was deleted above, so a full listing now has 1099.
    EXPECT_EQ(total, 1099u);
}

// A page file as it sits on disk: replaced or rewritten, it changes.
struct Identity {
    ino_t inode = 0;
    int64_t mtimeNanos = 0;
    // The default comparison covers both fields and lets two maps of pages be compared in one
    // step.
    bool operator==(const Identity&) const = default;
};
std::map<std::string, Identity> identities(const fs::path& dir, const std::vector<std::string>& names) {
    std::map<std::string, Identity> out;
    for (const auto& n : names) {
        struct stat st {};
        EXPECT_EQ(::stat((dir / n).c_str(), &st), 0) << n;
        // Whole seconds times 1000000000 plus the rest: 1700000000 seconds becomes 1.7e18, which
        // fits 64 signed bits. A page that is missing fails the check and is stored as zeros.
        out[n] = Identity{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

TEST_F(PublishTest, AFullAskOfTheListingAlreadyPublishedWritesOnlyTheFeed) {
    scope_.current = listingOf(files(1100));
    scope_.checked = 1700000000123;
    const searchFeed first = publish();
    ASSERT_EQ(first.Pages.size(), 3u);
    const auto before = identities(worker(), first.Pages);

    // Asked again with no cursor, then with a stale one: the same pages
    // and cursor, untouched, under a feed that answers the new ask.
    for (const std::string& cursor : {std::string(), std::string(32, '0')}) {
        SCOPED_TRACE("cursor \"" + cursor + "\"");
        ask(cursor);
        scope_.checked = 1700000000456;
        const searchFeed again = publish();
        EXPECT_EQ(again.RequestID, scope_.request.RequestID);
        // The feed repeats the cursor it was asked with, even a stale one, so the phone can match
        // the answer to its question.
        EXPECT_EQ(again.Base, cursor);
        EXPECT_EQ(again.Status, "ready");
        EXPECT_TRUE(again.Full);
        // The time of the check is new although the pages are not: it belongs to the feed, which
        // is written for each ask.
        EXPECT_EQ(again.CheckedAt, 1700000000456);
        EXPECT_EQ(again.Cursor, first.Cursor);
        EXPECT_EQ(again.Pages, first.Pages);
        // Same inode and same modification time mean that the pages were neither replaced by a
        // rename nor written over.
        EXPECT_EQ(identities(worker(), again.Pages), before);
        EXPECT_EQ(pagesOnDisk(), std::set<std::string>(first.Pages.begin(), first.Pages.end()));
    }

    // A new listing is written in full; the reused pages stay for a phone
    // that read the feed before.
    scope_.current = listingOf(files(1101));
    ask("");
    const searchFeed grown = publish();
    EXPECT_TRUE(grown.Full);
    EXPECT_NE(grown.Cursor, first.Cursor);
    EXPECT_EQ(grown.Pages.size(), 3u);
    for (const auto& p : first.Pages) EXPECT_TRUE(fs::exists(worker() / p)) << p;

    // The cursor of a reused feed leads to a change set as any other.
    ask("");
    // This full ask reuses the pages and cursor just published. The next ask presents that cursor
    // and gets an empty change set under a new one.
    EXPECT_EQ(publish().Cursor, grown.Cursor);
    ask(grown.Cursor);
    const searchFeed changes = publish();
    EXPECT_FALSE(changes.Full);
    EXPECT_TRUE(changes.Pages.empty());
    EXPECT_NE(changes.Cursor, grown.Cursor);
}

TEST_F(PublishTest, PagesThatAreOldOrGoneAreWrittenAfresh) {
    struct Case {
        const char* what;
        // How long published pages may be offered again. With 0, even those written a moment ago
        // are too old.
        int64_t reuseMillis;
        bool removeOne;
    };
    for (const Case& c : {Case{"too old to answer again", 0, false}, Case{"one page gone", kPageReuseMillis, true}}) {
        SCOPED_TRACE(c.what);
        // Drops the first case's cursor and delivered listing. The request is part of the scope,
        // so its ID and path have to be set again.
        scope_ = searchScope{};
        scope_.request.ID = kSearch;
        scope_.request.Path = "docs";
        scope_.current = listingOf(files(600));
        ask("");
        const searchFeed first = publish();
        ASSERT_EQ(first.Pages.size(), 2u);
        // Only the second of the two pages goes, yet a new cursor and two new pages are expected,
        // as a feed naming a missing page would be unreadable.
        if (c.removeOne) fs::remove(worker() / first.Pages[1]);
        ask("");
        // Called directly because publish() does not pass a reuse time.
        ASSERT_TRUE(publishSearch(root_, scope_, c.reuseMillis));
        const searchFeed again = feed();
        EXPECT_TRUE(again.Full);
        EXPECT_NE(again.Cursor, first.Cursor);
        ASSERT_EQ(again.Pages.size(), 2u);
        for (const auto& p : again.Pages) EXPECT_TRUE(fs::exists(worker() / p)) << p;
    }
}

// The same two entries swapped are equal. A time that differs by one makes them unequal, and so
// does a listing that lacks an entry.
TEST(SameListing, EqualEntriesInAnyOrder) {
    const searchListing a = {{"a", "file", 1, 1}, {"b", "directory", 0, 2}};
    EXPECT_TRUE(sameListing(a, a));
    EXPECT_TRUE(sameListing(a, {{"b", "directory", 0, 2}, {"a", "file", 1, 1}}));
    EXPECT_FALSE(sameListing(a, {{"b", "directory", 0, 2}, {"a", "file", 1, 2}}));
    EXPECT_FALSE(sameListing(a, {{"a", "file", 1, 1}}));
}

TEST_F(PublishTest, PagesOverOneMebibyteAreHalvedUntilTheyFit) {
    searchListing big;
    for (int i = 0; i < 1100; ++i) {
        std::string path = std::to_string(1000 + i) + "/";
        // Fills each path to exactly 4096 bytes. The numbers 1000 to 2099 all have four digits, so
        // the paths differ and already stand in byte order.
        path += std::string(4096 - path.size(), 'x');
        big.push_back(searchEntry{path, "file", 1, 1});
    }
    scope_.current = listingOf(big);
    const searchFeed f = publish();
    std::vector<size_t> sizes;
    // 256 paths of 4096 bytes are 1048576 bytes before any JSON is added, so 256 cannot fit and
    // 128 can. Five such pages take 640 of 1100 entries. The 460 left are halved to 230, about
    // 942080 bytes of paths, which fits.
    for (const auto& name : f.Pages) sizes.push_back(page(name).Entries.size());
    // 512 is too much, and so is 256; each page starts again from at most
    // 512 (the 460 left at the end halve once).
    EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 128, 128, 128, 230, 230}));
}

TEST_F(PublishTest, FeedsWithoutAListingAreWrittenExactly) {
    // No listing has been set yet, so the feed can only say "indexing", with no cursor the phone
    // could build on.
    publish();
    EXPECT_EQ(feedText(), std::string(R"({"version":1,"id":")") + kSearch +
                              R"(","requestID":")" + scope_.request.RequestID +
                              R"(","path":"docs","cursor":"","base":"","full":false,)"
                              R"("checkedAt":-62135596800000,"status":"indexing","pages":[]})");

    scope_.current = listingOf({{"a<b>&c.txt", "file", 3, 1700000000}});
    ask("");
    const searchFeed ready = publish();
    ASSERT_EQ(ready.Pages.size(), 1u);
    // Compared as raw text because decoding would turn the escaped characters back and hide how
    // they were written.
    EXPECT_EQ(read(ready.Pages[0]),
              R"({"entries":[{"path":"a\u003cb\u003e\u0026c.txt","type":"file","size":3,"modified":1700000000}],)"
              R"("removed":[]})");

    // A failed scan shows as its issue, with no cursor and no pages; what
    // was delivered stays, so recovery can be a change set.
    scope_.issue = "unavailable";
    ask(ready.Cursor);
    const searchFeed failed = publish();
    EXPECT_EQ(failed.Status, "unavailable");
    EXPECT_EQ(failed.Cursor, "");
    EXPECT_FALSE(failed.Full);
    EXPECT_TRUE(failed.Pages.empty());
    // The feed shows an empty cursor, but the scope keeps the last good one together with its
    // listing.
    EXPECT_EQ(scope_.cursor, ready.Cursor);
    EXPECT_TRUE(fs::exists(worker() / ready.Pages[0]));

    scope_.issue.clear();
    scope_.served.clear();
    // No new ask was made: the request still presents ready.Cursor, which matches the kept one.
    // The result is a change set with just the new directory.
    scope_.current = listingOf({{"a<b>&c.txt", "file", 3, 1700000000}, {"new", "directory", 0, 1700000001}});
    const searchFeed recovered = publish();
    EXPECT_EQ(recovered.Status, "ready");
    EXPECT_FALSE(recovered.Full);
    EXPECT_EQ(recovered.Base, ready.Cursor);
    ASSERT_EQ(recovered.Pages.size(), 1u);
    EXPECT_EQ(page(recovered.Pages[0]).Entries, (std::vector<searchEntry>{{"new", "directory", 0, 1700000001}}));
}

TEST_F(PublishTest, AFailedWriteLeavesTheScopeDue) {
    scope_.current = listingOf(files(3));
    // The feed's name taken by a directory: the rename onto it fails.
    fs::create_directories(worker() / (std::string(kSearch) + ".search-feed.json") / "x");
    // Called directly because publish() expects success.
    auto st = publishSearch(root_, scope_);
    ASSERT_FALSE(st);
    // The scope must not move on when the feed could not be put in place. If cursor or delivered
    // had changed, the next change set would start from a listing the phone was not given.
    EXPECT_EQ(scope_.served, "");
    EXPECT_EQ(scope_.cursor, "");
    EXPECT_FALSE(scope_.delivered);
}

TEST(SearchDiff, ComparesAllFourFieldsAndSortsBytewise) {
    const searchListing before = {{"b", "file", 1, 1}, {"a", "file", 1, 1}, {"c", "file", 1, 1}, {"d", "file", 1, 1}};
    // Against before, d has another type and size, c another time, a is unchanged and b is gone.
    // The other three are new.
    const searchListing after = {{"d", "directory", 0, 1}, {"c", "file", 1, 2}, {"a", "file", 1, 1},
                                 {"a/x", "file", 1, 1}, {"a.txt", "file", 1, 1}, {"\xc3\xa9", "file", 1, 1}};
    const searchChanges changes = searchDiff(&before, after, false);
    std::vector<std::string> paths;
    // The entries are pointers and the removed paths are views, so the result holds no text of its
    // own.
    for (const auto* e : changes.entries) paths.push_back(e->Path);
    // The dot is byte 0x2e and the slash 0x2f, so a.txt comes before a/x. The last path starts
    // with byte 0xc3 and sorts last only if bytes are compared as unsigned.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "a/x", "c", "d", "\xc3\xa9"}));
    EXPECT_EQ(changes.removed, (std::vector<std::string_view>{"b"}));
    // With true, all six entries come back whatever before held, and b is not listed as removed,
    // since a full listing replaces what the phone had.
    EXPECT_EQ(searchDiff(&before, after, true).entries.size(), after.size());
    EXPECT_TRUE(searchDiff(&before, after, true).removed.empty());
}

}  // namespace
}  // namespace fenn::transfers
