// The search request's validity rules and the bounded scan, on real trees.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/clock.hpp"
#include "transfers/search/request.hpp"

namespace fs = std::filesystem;

namespace fenn::transfers {
namespace {

// The scanning computer's ID, shared by the config and the base request in the validity test; the
// "another computer" case needs an ID that differs from it.
constexpr const char* kDevice = "11111111-1111-4111-8111-111111111111";

// Removes a tree one directory at a time, relative to its parent's
// descriptor: some trees here are deeper than a path the system takes.
void removeTree(int parent, const char* name) {
    // O_NOFOLLOW keeps the cleanup inside the tree: a name that is a link fails to open, so what
    // it points to is never emptied.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        DIR* d = ::fdopendir(fd);
        // The names are collected before the first deletion, so readdir never walks a directory
        // that is changing under it.
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
        }
        for (const auto& n : names) {
            // Without flags unlinkat removes files, links and pipes but fails on a directory, and
            // that failure is what selects the recursion. The parent's descriptor stays open
            // meanwhile, one per level.
            if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) removeTree(::dirfd(d), n.c_str());
        }
        ::closedir(d);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Gives each test its own temporary home with one directory, "folder", opened through a Root.
// Tests build a tree with file and dir, adjust request_, then call scan, which may run several
// times on the same tree.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and
        // home_ can only be set after the call.
        char tmpl[] = "/tmp/fenn-scan-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        folder_ = home_ / "folder";
        fs::create_directories(folder_);
        auto root = Root::open(home_.string());
        ASSERT_TRUE(root) << root.error().text();
        root_ = std::move(*root);
        request_.Path = "folder";
    }
    void TearDown() override { removeTree(AT_FDCWD, home_.c_str()); }

    void file(const std::string& rel, const std::string& bytes = "") const {
        fs::create_directories((folder_ / rel).parent_path());
        std::ofstream(folder_ / rel, std::ios::binary) << bytes;
    }
    void dir(const std::string& rel) const { fs::create_directories(folder_ / rel); }

    // The defaults keep the entry limit out of the way of tests about something else. The argument
    // order differs from scanSearchLimit, which takes the directory callback before the limit.
    Result<searchListing> scan(size_t limit = 1000000, ScanDirectoryCallback directory = nullptr,
                               ScanCheckCallback check = nullptr, size_t byteLimit = kSearchByteBudget) {
        return scanSearchLimit(ctx_, root_, directory, limit, check, request_, byteLimit);
    }

    // Path to type; order is the platform's.
    static std::map<std::string, std::string> types(const searchListing& listing) {
        std::map<std::string, std::string> out;
        // emplace reports false for a path already in the map. Without this check a path listed
        // twice would vanish in the map and the comparisons would still pass.
        for (const auto& e : listing) EXPECT_TRUE(out.emplace(e.Path, e.Type).second) << "twice: " << e.Path;
        return out;
    }

    fs::path home_, folder_;
    Root root_;
    // Shared by the scans of one test, so once it is cancelled the later ones in that test end as
    // cancelled too.
    Context ctx_;
    searchRequest request_;
};

TEST_F(ScanTest, ListsEverythingBelowTheFolderWithSizesAndTimes) {
    file("a.txt", "abc");
    file("sub/b.txt", "hello");
    std::vector<std::pair<std::string, size_t>> directories;
    // The number is how many entries the directory holds directly: "folder" has a.txt and sub,
    // which makes 2, and "folder/sub" has b.txt alone. The folder is reported here but is not
    // itself an entry of the listing, hence three entries.
    auto listing = scan(1000000, [&](std::string_view path, size_t n) { directories.emplace_back(path, n); });
    ASSERT_TRUE(listing) << listing.error().text();
    ASSERT_EQ(listing->size(), 3u);
    std::map<std::string, searchEntry> byPath;
    for (const auto& e : *listing) byPath[e.Path] = e;
    struct stat st;
    ASSERT_EQ(::stat((folder_ / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(byPath["a.txt"], (searchEntry{"a.txt", "file", 3, st.st_mtim.tv_sec}));
    ASSERT_EQ(::stat((folder_ / "sub").c_str(), &st), 0);
    // A directory's size is given as 0, not the size stat returns for it. Times are whole seconds,
    // so only tv_sec is compared.
    EXPECT_EQ(byPath["sub"], (searchEntry{"sub", "directory", 0, st.st_mtim.tv_sec}));
    EXPECT_EQ(byPath["sub/b.txt"].Size, 5);
    // Each directory is reported, home-relative, before its subdirectories.
    EXPECT_EQ(directories, (std::vector<std::pair<std::string, size_t>>{{"folder", 2}, {"folder/sub", 1}}));
}

TEST_F(ScanTest, SkipNamesHiddenNamesAndForbiddenCharacters) {
    file("keep.txt");
    // Two of these names have no leading dot, so the hidden-name rule cannot account for their
    // absence. The others must stay out even when hidden names are asked for.
    for (const char* skip : {".git", "node_modules", ".build", "__pycache__", ".fenn-transfers"}) {
        file(std::string(skip) + "/inside.txt");   // as a directory at the top
        file(std::string("sub/") + skip);           // as a file further down
        file(std::string("sub/deep/") + skip + "/x");
    }
    file(".profile");
    file(".config/settings");
    file("back\\slash");
    file("co:lon");
    dir("sub/with:colon");
    // The file's own name is acceptable. It must be missing because its parent's name is not,
    // which means the parent may not be entered.
    file("sub/with:colon/hidden-by-parent");

    // sub/deep is listed although everything in it is skipped: leaving out the children does not
    // remove the directory that holds them.
    const std::map<std::string, std::string> always = {{"keep.txt", "file"}, {"sub", "directory"}, {"sub/deep", "directory"}};
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "with hidden names" : "without hidden names");
        request_.IncludeHidden = hidden;
        std::vector<std::string> directories;
        auto listing = scan(1000000, [&](std::string_view path, size_t) { directories.emplace_back(path); });
        ASSERT_TRUE(listing) << listing.error().text();
        auto want = always;
        if (hidden) {
            want[".profile"] = "file";
            want[".config"] = "directory";
            // "settings" has no dot of its own. It comes and goes with .config, since a hidden
            // directory that is left out is not entered either.
            want[".config/settings"] = "file";
        }
        EXPECT_EQ(types(*listing), want);
        // The listing alone cannot tell a directory that was never opened from one that was read
        // and then dropped. The callback's paths show which were entered.
        for (const auto& d : directories) {
            EXPECT_EQ(d.find("node_modules"), std::string::npos) << d;
            EXPECT_EQ(d.find(".git"), std::string::npos) << d;
            EXPECT_EQ(d.find(':'), std::string::npos) << d;
        }
    }
}

TEST_F(ScanTest, LinksAndSpecialFilesAreLeftOutAndNeverEntered) {
    file("real/inner.txt");
    fs::create_directories(home_ / "outside");
    std::ofstream(home_ / "outside" / "secret.txt") << "x";
    fs::create_symlink("real", folder_ / "linked-dir");
    // One link stays inside the folder and this one leads out of it by an absolute path; both must
    // be left out, wherever they point.
    fs::create_symlink(home_ / "outside", folder_ / "escape");
    fs::create_symlink("real/inner.txt", folder_ / "linked-file");
    // Opening a pipe for reading normally blocks until a writer comes, so a scan that opened each
    // name it met could hang here.
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    request_.IncludeHidden = true;
    std::vector<std::string> directories;
    auto listing = scan(1000000, [&](std::string_view path, size_t) { directories.emplace_back(path); });
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(types(*listing),
              (std::map<std::string, std::string>{{"real", "directory"}, {"real/inner.txt", "file"}}));
    EXPECT_EQ(directories, (std::vector<std::string>{"folder", "folder/real"}));

    // A folder that is itself a link is refused outright.
    fs::create_symlink("folder", home_ / "via-link");
    request_.Path = "via-link";
    auto refused = scan();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), errNeedsReview)) << refused.error().text();
}

TEST_F(ScanTest, EntryLimitIsTheCallersAndNoPartialListingIsReturned) {
    file("one");
    file("two");
    // The limit is inclusive: two entries pass a limit of 2. The third file then turns the whole
    // result into an error, not a listing cut off at two.
    auto exact = scan(2);
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->size(), 2u);
    file("three");
    auto over = scan(2);
    ASSERT_FALSE(over);
    EXPECT_TRUE(is(over.error(), errNeedsReview));
}

TEST_F(ScanTest, ByteLimitCountsPathsAndStopsLongOnesBeforeTheEntryLimit) {
    // Five entries of long paths: a 250-byte directory name and four
    // 250-byte file names below it.
    const std::string top(250, 'd');
    for (char c : {'a', 'b', 'c', 'd'}) file(top + "/" + std::string(250, c));
    // Costs are counted on the path below the folder: 250 bytes for the directory, and 250 + 1 +
    // 250 = 501 for each file with its slash.
    const size_t cost = searchEntryCost(250) + 4 * searchEntryCost(501);
    struct Case {
        size_t byteLimit;
        bool fits;
    };
    // The byte limit is inclusive as well: the exact cost passes and one byte less fails. Zero
    // means no room at all, not "no limit".
    for (const Case& c : {Case{cost, true}, Case{cost - 1, false}, Case{0, false}}) {
        SCOPED_TRACE(c.byteLimit);
        // The entry limit of 5 is exactly met, so only the bytes can be the reason for a refusal.
        auto listing = scan(5, nullptr, nullptr, c.byteLimit);
        if (c.fits) {
            ASSERT_TRUE(listing) << listing.error().text();
            EXPECT_EQ(listing->size(), 5u);
            EXPECT_EQ(searchListingCost(*listing), cost);
        } else {
            ASSERT_FALSE(listing);
            EXPECT_TRUE(is(listing.error(), errNeedsReview)) << listing.error().text();
        }
    }
    // As many entries with short paths are far inside the same bytes.
    fs::remove_all(folder_ / top);
    for (char c : {'a', 'b', 'c', 'd'}) file(std::string("s/") + c);
    // The same number of entries under the byte limit that was just refused: "s" and four paths of
    // three bytes.
    auto shortPaths = scan(5, nullptr, nullptr, cost - 1);
    ASSERT_TRUE(shortPaths) << shortPaths.error().text();
    EXPECT_EQ(shortPaths->size(), 5u);
}

TEST_F(ScanTest, DepthSixtyFourIsReadAndSixtyFiveIsRefused) {
    std::string deepest;
    // Builds "d/d/.../d" with 64 names, so the deepest directory is at depth 64 counted below the
    // folder. With the leaf file that makes 65 entries.
    for (int i = 0; i < 64; ++i) deepest += (i ? "/d" : "d");
    file(deepest + "/leaf.txt");
    auto ok = scan();
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->size(), 65u);
    EXPECT_EQ(types(*ok)[deepest + "/leaf.txt"], "file");

    // An empty directory at depth 65 is enough to refuse the scan, while leaf.txt beside it was
    // accepted: the limit is on directories, not on files.
    dir(deepest + "/d");
    auto refused = scan();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), errNeedsReview));
}

TEST_F(ScanTest, EntryPathsLongerThan4096BytesAreRefused) {
    // Fifteen levels of 255-byte names and one of 254 make 4,094 bytes with
    // their slashes; below them a one-byte name makes 4,096 and fits, a
    // two-byte one does not. Made one level at a time: the whole path is
    // longer than the system takes in one call.
    int at = ::open(folder_.c_str(), O_PATH | O_DIRECTORY);
    for (int i = 0; i < 16; ++i) {
        // 15 × 255 + 254 = 4,079 bytes of names, and 15 slashes between them give 4,094. A slash
        // and "x" reach 4,096; a slash and "yy" make 4,097.
        const std::string name(i < 15 ? 255 : 254, 'n');
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0700), 0);
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY);
        ::close(at);
        at = next;
    }
    ::close(::openat(at, "x", O_CREAT | O_WRONLY, 0600));
    auto fits = scan();
    ASSERT_TRUE(fits) << fits.error().text();
    // Sixteen directories and "x". Sixteen levels are far below the depth limit, so the later
    // refusal comes from the path length.
    EXPECT_EQ(fits->size(), 17u);
    ::close(::openat(at, "yy", O_CREAT | O_WRONLY, 0600));
    ::close(at);
    auto refused = scan();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), errNeedsReview));
}

TEST_F(ScanTest, TwentyThousandDirectoriesAreReadAndOneMoreIsRefused) {
    // The folder counts: 19,999 below it make 20,000.
    const int fd = ::open(folder_.c_str(), O_PATH | O_DIRECTORY);
    for (int i = 0; i < 19999; ++i) ASSERT_EQ(::mkdirat(fd, std::to_string(i).c_str(), 0700), 0);
    auto ok = scan();
    ASSERT_TRUE(ok) << ok.error().text();
    // The folder uses up one of the 20,000 directories but is no entry, so the listing is one
    // shorter than the count of directories read.
    EXPECT_EQ(ok->size(), 19999u);
    ASSERT_EQ(::mkdirat(fd, "one-more", 0700), 0);
    ::close(fd);
    auto refused = scan();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), errNeedsReview));
}

TEST_F(ScanTest, CheckRunsBeforeEachDirectoryAndEvery64EntriesAndItsErrorEndsTheScan) {
    // With 130 files the check at entry 128 still happens and the next, at 192, does not.
    for (int i = 0; i < 130; ++i) file("f" + std::to_string(i));
    int calls = 0;
    auto ok = scan(1000000, nullptr, [&]() -> Status {
        ++calls;
        return {};
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(calls, 4);  // the directory, then entries 0, 64 and 128

    // An identity of the test's own: finding it in the result shows that the check's error is
    // handed through and not replaced by errNeedsReview.
    static const ErrorIdentity stop{"stop"};
    calls = 0;
    auto stopped = scan(1000000, nullptr, [&]() -> Status {
        // The third call falls at entry 64, after the directory and entry 0, so the scan is
        // stopped in the middle of a directory.
        if (++calls == 3) return fail(stop);
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is(stopped.error(), stop));

    // No check callback is passed below, so the context alone has to end the scan. This comes last
    // because ctx_ stays cancelled.
    ctx_.cancel();
    auto cancelled = scan();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(is(cancelled.error(), errCancelled));
}

TEST_F(ScanTest, ADirectoryThatVanishesMidScanEndsItWithThePlatformError) {
    file("sub/b.txt");
    file("a.txt");
    auto listing = scan(1000000, [&](std::string_view path, size_t) {
        // The callback for "folder" comes once its entries are counted but before sub is opened.
        // The scan therefore already knows of sub and finds it gone when its turn comes.
        if (path == "folder") fs::remove_all(folder_ / "sub");
    });
    ASSERT_FALSE(listing);
    EXPECT_FALSE(is(listing.error(), errNeedsReview));
    EXPECT_TRUE(listing.error().isNotFound()) << listing.error().text();

    request_.Path = "missing";
    auto missing = scan();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
}

TEST(SearchRequest, Validity) {
    const Config config{"https://svc.example", kDevice, std::string(43, 'T'), ""};
    // One reading of the clock is used for the requests and for valid, so the boundary cases are
    // exact to the millisecond.
    const int64_t now = nowMillis();
    searchRequest base;
    base.Version = 1;
    base.ID = "aaaaaaaa-0000-4000-8000-000000000001";
    base.DeviceID = kDevice;
    // The upper-case letters are deliberate input: the base request must pass with them.
    base.PeerID = "BBBBBBBB-0000-4000-8000-000000000002";
    base.Path = "Documents/notes";
    base.Enabled = true;
    base.ExpiresAt = now + 60000;
    base.RequestID = "cccccccc-0000-4000-8000-000000000003";
    // If the base were not valid, the cases that expect false would pass whatever they changed.
    ASSERT_TRUE(base.valid(config, now));

    struct Case {
        const char* what;
        std::function<void(searchRequest&)> change;
        bool valid;
    };
    // 691,200,000 milliseconds. This upper end is still allowed, while the lower end, expiring at
    // this very moment, is not.
    const int64_t eightDays = int64_t{8} * 24 * 3600 * 1000;
    const std::vector<Case> cases = {
        {"expires now", [&](auto& r) { r.ExpiresAt = now; }, false},
        {"expires in exactly 8 days", [&](auto& r) { r.ExpiresAt = now + eightDays; }, true},
        {"one millisecond more", [&](auto& r) { r.ExpiresAt = now + eightDays + 1; }, false},
        {"64-byte cursor", [](auto& r) { r.Cursor = std::string(64, 'c'); }, true},
        {"65-byte cursor", [](auto& r) { r.Cursor = std::string(65, 'c'); }, false},
        {"the home itself", [](auto& r) { r.Path = "."; }, false},
        {"a path above the home", [](auto& r) { r.Path = "../x"; }, false},
        {"the worker directory", [](auto& r) { r.Path = ".fenn-transfers/v1"; }, false},
        {"a path of 4,097 bytes", [](auto& r) { r.Path = std::string(4097, 'p'); }, false},
        {"version 2", [](auto& r) { r.Version = 2; }, false},
        {"another computer", [](auto& r) { r.DeviceID = "22222222-2222-4222-8222-222222222222"; }, false},
        {"a request ID that is no UUID", [](auto& r) { r.RequestID = "latest"; }, false},
        {"a peer ID with a newline", [](auto& r) { r.PeerID += "\n"; }, false},
        {"disabled is still valid", [](auto& r) { r.Enabled = false; }, true},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so a result depends on that case's one change.
        searchRequest r = base;
        c.change(r);
        EXPECT_EQ(r.valid(config, now), c.valid) << c.what;
    }
    // searchName puts ".search" in front of the suffix it is given; the ID is added by the caller.
    EXPECT_EQ(base.ID + searchName(".json"), base.ID + ".search.json");
    EXPECT_EQ(searchName("-feed.json"), ".search-feed.json");
}

}  // namespace
}  // namespace fenn::transfers
