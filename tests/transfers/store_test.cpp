/*
 * Exercises the store's file operations against real directories: setting up and locking the
 * worker directory, opening files and directories by checked names, reading and writing JSON
 * records, and the primitives of Root beneath them. Each test builds its files with
 * std::filesystem, opens a Root on the temporary home and then acts through that Root. Results are
 * checked from outside it as well, by looking at the disk and at a sibling directory that must
 * stay untouched.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "transfers/store.hpp"
#include "transfers/store_testing.hpp"

namespace fs = std::filesystem;

namespace fenn::transfers {
namespace {

// A temporary home with a sibling "outside" directory that nothing may reach.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        home_ = base_ / "home";
        outside_ = base_ / "outside";
        fs::create_directories(home_);
        fs::create_directories(outside_);
        // Bait for the tests that plant links: a read that gets out shows "outside" as its status,
        // and a write that gets out changes this text.
        write(outside_ / "secret.json", R"({"status":"outside"})");
    }
    void TearDown() override {
        // The hook is global and the lambdas put there capture the test object, so it must be
        // cleared before that object is gone and the next test runs.
        testing::betweenRegularSteps = nullptr;
        fs::remove_all(base_);
    }
    static void write(const fs::path& p, const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the bytes are there for the next line to read.
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Only the home is filled in; the directory setup under test gets by without the other fields.
    Config config() const { return Config{"", "", "", home_.string()}; }
    Root home() {
        auto r = Root::open(home_.string());
        EXPECT_TRUE(r);
        return std::move(*r);
    }

    fs::path base_, home_, outside_;
};

// A small record for the JSON tests. An empty payload is left out of the text, so Rec{"first", "",
// 1} becomes {"status":"first","n":1}.
struct Rec {
    std::string Status;
    std::string Payload;
    int64_t N = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Rec::Status>("status"), json::field<&Rec::Payload>("payload", json::omitEmpty),
                          json::field<&Rec::N>("n")};
    }
};

TEST_F(StoreTest, SetUpCreatesPrivateWorkerDirectories) {
    fs::create_directories(home_ / ".fenn-transfers");
    // The directory already exists and is open to everybody, so setup has to tighten it and not
    // merely create what is lacking.
    fs::permissions(home_ / ".fenn-transfers", fs::perms::all);
    auto root = setUpDirectories(config());
    ASSERT_TRUE(root) << root.error().text();
    for (auto d : {".fenn-transfers", ".fenn-transfers/v1"}) {
        struct stat st;
        // lstat does not follow links, so a link to a directory would not pass the next check.
        ASSERT_EQ(::lstat((home_ / d).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 takes in the set-ID and sticky bits too, so none of those may be set
        // either.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    EXPECT_TRUE(setUpDirectories(config()));  // again: already there is fine
}

TEST_F(StoreTest, SetUpStopsWhenTheWorkerDirectoryIsNotARealDirectory) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&, const fs::path&)> make;
    };
    const Case cases[] = {
        {"file", [](const fs::path& h, const fs::path&) { write(h / ".fenn-transfers", "x"); }},
        {"symlink to a file", [](const fs::path& h, const fs::path& o) {
             fs::create_symlink(o / "secret.json", h / ".fenn-transfers");
         }},
        {"directory symlink outside", [](const fs::path& h, const fs::path& o) {
             fs::create_directory_symlink(o, h / ".fenn-transfers");
         }},
        {"directory symlink inside", [](const fs::path& h, const fs::path&) {
             // The target lies within the home and is a proper directory, yet it is refused: being
             // a link is enough.
             fs::create_directories(h / "real");
             fs::create_directory_symlink("real", h / ".fenn-transfers");
         }},
        {"v1 as a symlink", [](const fs::path& h, const fs::path& o) {
             fs::create_directories(h / ".fenn-transfers");
             fs::create_directory_symlink(o, h / ".fenn-transfers" / "v1");
         }},
    };
    for (const auto& c : cases) {
        // Every case starts from an empty home. remove_all deletes links without following them,
        // so outside_ survives the cleaning.
        fs::remove_all(home_);
        fs::create_directories(home_);
        c.make(home_, outside_);
        auto root = setUpDirectories(config());
        ASSERT_FALSE(root) << c.what;
        EXPECT_TRUE(is(root.error(), errNeedsReview)) << c.what;
        // Had setup followed a link before refusing it, the "v1" directory would have been created
        // out there.
        EXPECT_FALSE(fs::exists(outside_ / "v1")) << c.what;
    }
}

TEST_F(StoreTest, SetUpReportsAMissingHome) {
    auto root = setUpDirectories(Config{"", "", "", (base_ / "missing").string()});
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().isNotFound());
}

TEST_F(StoreTest, SecondWorkerLockFailsUntilTheFirstIsClosed) {
    auto root = setUpDirectories(config());
    ASSERT_TRUE(root);
    auto first = lockWorker(*root);
    ASSERT_TRUE(first) << first.error().text();
    // A classic POSIX record lock belongs to the process and would be granted a second time here,
    // so this holds only for a lock that also conflicts within one process.
    auto second = lockWorker(*root);  // same process, same home
    ASSERT_FALSE(second);
    // Either code means that somebody else holds the lock. It must not look like errNeedsReview,
    // which stands for a refused name or content.
    EXPECT_TRUE(is(second.error(), std::errc::resource_unavailable_try_again) ||
                is(second.error(), std::errc::permission_denied))
        << second.error().text();
    EXPECT_FALSE(is(second.error(), errNeedsReview));

    // Another process is refused too.
    const pid_t pid = ::fork();
    // The child opens the home afresh and reports through its exit code, 0 when the lock was
    // refused. It leaves by _exit so that it neither runs the rest of the test nor flushes output
    // buffers copied from the parent.
    if (pid == 0) {
        auto r = Root::open(home_.string());
        ::_exit(r && !lockWorker(*r) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Closing is what releases the lock. The file itself stays behind, and its mode is checked
    // below.
    ASSERT_TRUE(first->close());
    auto third = lockWorker(*root);
    EXPECT_TRUE(third) << third.error().text();
    struct stat st;
    ASSERT_EQ(::stat((home_ / ".fenn-transfers/v1/worker.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, RegularOpensOnlyPlainFilesItsStatusNamed) {
    fs::create_directories(home_ / "d");
    write(home_ / "d" / "plain.txt", "hello");
    // A hard link cannot be told from the first name of a file, so this one counts as plain and is
    // accepted.
    fs::create_hard_link(home_ / "d" / "plain.txt", home_ / "d" / "second-name.txt");
    fs::create_symlink("plain.txt", home_ / "d" / "link.txt");
    fs::create_directory_symlink(home_ / "d", home_ / "dlink");
    ::mkfifo((home_ / "d" / "fifo").c_str(), 0600);
    Root root = home();

    auto ok = regular(root, "d/plain.txt");
    ASSERT_TRUE(ok);
    char buf[16];
    EXPECT_EQ(*ok->read(buf, sizeof buf), 5u);
    EXPECT_TRUE(regular(root, "d/second-name.txt"));

    // The last three do lead to the plain file, but by a spelling with an empty, "." or ".." part.
    // Such names are refused as written instead of being tidied up.
    for (auto refused : {"d/link.txt", "d", "dlink/plain.txt", "d/fifo", "d//plain.txt", "d/./plain.txt",
                         "d/../d/plain.txt"}) {
        auto r = regular(root, refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_TRUE(is(r.error(), errNeedsReview)) << refused << ": " << r.error().text();
    }
    auto missing = regular(root, "d/none.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
}

TEST_F(StoreTest, RegularRefusesANameSwappedBetweenItsTwoStatusSteps) {
    write(home_ / "a.txt", "original");
    write(home_ / "other.txt", "swapped in");
    Root root = home();
    // The hook runs between the two looks at the file. Both files are plain, so checking the type
    // twice would not notice the swap; the identity has to be compared.
    testing::betweenRegularSteps = [&] { fs::rename(home_ / "other.txt", home_ / "a.txt"); };
    auto r = regular(root, "a.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errNeedsReview));

    // Swapped for a link to a file outside: refused as well, never opened.
    write(home_ / "b.txt", "plain");
    testing::betweenRegularSteps = [&] {
        fs::remove(home_ / "b.txt");
        fs::create_symlink(outside_ / "secret.json", home_ / "b.txt");
    };
    auto l = regular(root, "b.txt");
    ASSERT_FALSE(l);
    // Two outcomes are right: the open refuses to follow the link, or the comparison of the two
    // looks finds a difference.
    EXPECT_TRUE(is(l.error(), std::errc::too_many_symbolic_link_levels) || is(l.error(), errNeedsReview));
}

TEST_F(StoreTest, OpenDirectoryWalksWithoutLinks) {
    fs::create_directories(home_ / "a" / "b" / "c");
    write(home_ / "a" / "b" / "c" / "f.json", R"({"status":"deep"})");
    // This link stays inside the home and the next leaves it; the walk refuses both, as the last
    // part of a path and in the middle.
    fs::create_directory_symlink(home_ / "a" / "b", home_ / "a" / "blink");
    fs::create_directory_symlink(outside_, home_ / "a" / "out");
    write(home_ / "a" / "file", "x");
    Root root = home();

    auto deep = openDirectory(root, "a/b/c");
    ASSERT_TRUE(deep);
    Rec rec;
    ASSERT_TRUE(readJSON(*deep, "f.json", 1024, rec));
    EXPECT_EQ(rec.Status, "deep");
    EXPECT_TRUE(openDirectory(root, "."));

    // Beside links, the list holds spellings with empty, "." and ".." parts, a trailing slash, an
    // absolute path and a plain file where a directory is needed.
    for (auto refused : {"a//b", "a/./b", "a/blink", "a/blink/c", "a/out", "a/b/..", "..", "a/file", "a/", "/a"}) {
        auto r = openDirectory(root, refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_TRUE(is(r.error(), errNeedsReview)) << refused << ": " << r.error().text();
    }
    auto missing = openDirectory(root, "a/missing/c");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound());
    // An absent directory is an ordinary condition that callers may want to handle, so it must not
    // be mixed up with a refused name.
    EXPECT_FALSE(is(missing.error(), errNeedsReview));
}

// Unlike regular() and openDirectory(), readJSON follows links, provided that they end inside the
// home. The first group of names shows what is accepted, the second what leads out, and the third
// what is no regular file.
TEST_F(StoreTest, ReadJSONStaysInsideTheHomeAndWithinItsLimit) {
    fs::create_directories(home_ / "w");
    write(home_ / "w" / "real.json", R"({"status":"inside"})");
    fs::create_symlink("real.json", home_ / "w" / "inside-link.json");
    // The path climbs to the home and comes down again. It never rises above the home, so it is
    // allowed.
    fs::create_symlink("../w/real.json", home_ / "w" / "dotdot-link.json");
    fs::create_symlink(outside_ / "secret.json", home_ / "w" / "outside-abs.json");
    fs::create_symlink("../../outside/secret.json", home_ / "w" / "outside-rel.json");
    fs::create_directories(home_ / "w" / "dir.json");
    ::mkfifo((home_ / "w" / "fifo.json").c_str(), 0600);
    Root root = home();

    for (auto name : {"w/real.json", "w/inside-link.json", "w/dotdot-link.json"}) {
        Rec rec;
        ASSERT_TRUE(readJSON(root, name, 1024, rec)) << name;
        EXPECT_EQ(rec.Status, "inside");
    }
    const std::string absolute = (outside_ / "secret.json").string();
    for (const std::string& name :
         {std::string("w/outside-abs.json"), std::string("w/outside-rel.json"), std::string("../outside/secret.json"),
          absolute}) {
        Rec rec;
        auto st = readJSON(root, name, 1024, rec);
        ASSERT_FALSE(st) << name;
        // This is EXDEV, the code Linux gives when a lookup confined to a directory would leave
        // it. The absolute name gets it as well.
        EXPECT_TRUE(is(st.error(), std::errc::cross_device_link)) << name << ": " << st.error().text();
        EXPECT_TRUE(rec.Status.empty());
    }
    // A FIFO without a writer would block an ordinary open for reading, so a regression here could
    // show as a test that hangs.
    for (auto name : {"w/dir.json", "w/fifo.json"}) {
        Rec rec;
        auto st = readJSON(root, name, 1024, rec);
        ASSERT_FALSE(st) << name;
        EXPECT_TRUE(is(st.error(), errNeedsReview)) << name;
    }

    // Exactly the limit is read; one byte more is refused.
    std::string exact = R"({"status":"x","payload":")";
    // The opening text is 25 bytes and the closing quote and brace are 2, so 73 letters bring the
    // record to exactly 100.
    exact += std::string(100 - exact.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), 100u);
    write(home_ / "w" / "exact.json", exact);
    Rec rec;
    ASSERT_TRUE(readJSON(root, "w/exact.json", 100, rec));
    EXPECT_EQ(rec.Status, "x");
    // The added byte is a space, which leaves the JSON valid, so only the size can be the reason
    // for the refusal.
    write(home_ / "w" / "over.json", exact + " ");
    Rec over;
    auto st = readJSON(root, "w/over.json", 100, over);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errNeedsReview));
    EXPECT_TRUE(over.Status.empty());

    Rec missing;
    auto m = readJSON(root, "w/none.json", 100, missing);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().isNotFound());
}

// The fields before the bad one keep their decoded values although the call fails. A caller must
// look at the returned status and not judge by the record.
TEST_F(StoreTest, ReadJSONKeepsWhatDecodedBeforeATypeError) {
    write(home_ / "r.json", R"({"status":"partly","n":"not a number"})");
    Root root = home();
    Rec rec;
    auto st = readJSON(root, "r.json", 1024, rec);
    EXPECT_FALSE(st);
    EXPECT_EQ(rec.Status, "partly");
}

TEST_F(StoreTest, WriteJSONReplacesWholeAndNeverLeavesTheHome) {
    ASSERT_TRUE(setUpDirectories(config()));
    Root root = home();
    const std::string name = ".fenn-transfers/v1/a.receipt.json";
    ASSERT_TRUE(writeJSON(root, name, Rec{"first", "", 1}));
    // The text is compared byte for byte, which also fixes the order of the fields and the absence
    // of white space.
    EXPECT_EQ(read(home_ / name), R"({"status":"first","n":1})");
    struct stat st;
    ASSERT_EQ(::stat((home_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A stale temporary file from a crash does not disturb later writes.
    write(home_ / (name + ".12345.tmp"), "{\"status\":\"torn");
    ASSERT_TRUE(writeJSON(root, name, Rec{"second", "", 2}));
    EXPECT_EQ(read(home_ / name), R"({"status":"second","n":2})");

    // A link planted under the final name is replaced, not written through.
    fs::create_symlink(outside_ / "secret.json", home_ / ".fenn-transfers/v1/b.receipt.json");
    // The new file takes the place of the name itself, so the link goes and its target keeps its
    // text, as the next two lines check.
    ASSERT_TRUE(writeJSON(root, ".fenn-transfers/v1/b.receipt.json", Rec{"mine", "", 3}));
    EXPECT_EQ(read(outside_ / "secret.json"), R"({"status":"outside"})");
    EXPECT_FALSE(fs::is_symlink(home_ / ".fenn-transfers/v1/b.receipt.json"));

    // Names that lead outside fail before anything is created.
    fs::create_directory_symlink(outside_, home_ / "escape");
    // Three ways out: climbing with "..", passing through a directory link and naming an absolute
    // path.
    for (auto bad : {"../outside/x.json", "escape/x.json", "/tmp/x.json"}) {
        auto w = writeJSON(root, bad, Rec{"no", "", 0});
        EXPECT_FALSE(w) << bad;
    }
    // Still only secret.json: not even a temporary file was left there by the failed writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator{}), 1);

    // Only our stale file is left over.
    int tmps = 0;
    for (auto& e : fs::directory_iterator(home_ / ".fenn-transfers/v1"))
        tmps += e.path().string().ends_with(".tmp");
    // Each successful write has to rename or remove its temporary file, and a failed one may leave
    // none here either.
    EXPECT_EQ(tmps, 1);
}

// A writer killed at random moments never leaves a torn file: every read
// sees one complete content, earlier or later.
TEST_F(StoreTest, WriteJSONSurvivesSigkillAtRandomMoments) {
    ASSERT_TRUE(setUpDirectories(config()));
    const std::string name = ".fenn-transfers/v1/k.state.json";
    {
        Root root = home();
        // Written before any writer starts, so that a kill ahead of the first write still finds a
        // complete record. It follows the writer's formula for N = 0: 50,000 times 'a'.
        ASSERT_TRUE(writeJSON(root, name, Rec{"ok", std::string(50000, 'a'), 0}));
    }
    // The fixed seed gives the same waiting times in every run, though where a kill lands still
    // depends on the machine.
    std::mt19937 rng(12345);
    int64_t lastSeen = 0;
    // The longest possible wait grows from 2,000 microseconds in round 0 to 16,900 in round 149.
    for (int round = 0; round < 150; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto r = Root::open(home_.string());
            if (!r) ::_exit(2);
            // The writer has no end of its own and starts again from 1 in each round. The codes 2
            // and 3 tell the parent which step failed.
            for (int64_t n = 1;; ++n) {
                // Length and letter both follow from n, so the reader can work out the whole
                // payload from N alone. For n = 30 it is 52,000 bytes of 'e', as 30 % 7 is 2 and
                // 30 % 26 is 4. A mix of two writes would not match.
                Rec rec{"ok", std::string(50000 + (n % 7) * 1000, static_cast<char>('a' + n % 26)), n};
                if (!writeJSON(*r, name, rec)) ::_exit(3);
            }
        }
        // Windows that grow over the rounds: early kills land in the first
        // writes, later ones after many, on fast and slow (sanitized) builds.
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 2000 + 100 * static_cast<useconds_t>(round))(rng));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The writer must have died from the signal. An exit by itself means that opening or
        // writing failed, which the check of the content could miss.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

        Root root = home();
        Rec rec;
        auto st = readJSON(root, name, kStateLimit, rec);
        ASSERT_TRUE(st) << "round " << round << ": " << st.error().text();
        ASSERT_EQ(rec.Status, "ok");
        // Rebuilt from the N that was read, with the same formula as in the writer.
        ASSERT_EQ(rec.Payload, std::string(50000 + (rec.N % 7) * 1000, static_cast<char>('a' + rec.N % 26)))
            << "torn content in round " << round;
        lastSeen = std::max(lastSeen, rec.N);
    }
    // If this stayed at 0, every reader saw only the record from before the loop and no writer
    // ever got as far as publishing.
    EXPECT_GT(lastSeen, 0);
    // Some kills must have landed inside a write, or the test proved nothing.
    int leftovers = 0;
    // A file ending in ".tmp" marks a kill after the temporary file was created and before it took
    // the final name.
    for (auto& e : fs::directory_iterator(home_ / ".fenn-transfers/v1")) leftovers += e.path().string().ends_with(".tmp");
    EXPECT_GT(leftovers, 0);
    std::cout << "kills inside a write: " << leftovers << " of 150\n";
    // Whatever temporary files the kills left, a fresh write still lands.
    Root root = home();
    ASSERT_TRUE(writeJSON(root, name, Rec{"final", "", -1}));
    Rec rec;
    ASSERT_TRUE(readJSON(root, name, kStateLimit, rec));
    EXPECT_EQ(rec.Status, "final");
}

TEST_F(StoreTest, RootOperationsAreConfined) {
    fs::create_directories(home_ / "d");
    write(home_ / "d" / "f", "x");
    fs::create_directory_symlink(outside_, home_ / "out");
    fs::create_symlink(outside_ / "secret.json", home_ / "d" / "l");
    Root root = home();

    // Each of these calls would touch outside_ or its parent if the name were followed, by a link
    // or by "..". The checks of outside_ below confirm that a refused call also had no effect.
    EXPECT_FALSE(root.makeDirectory("out/new", 0700));
    EXPECT_FALSE(root.makeDirectory("../new", 0700));
    EXPECT_FALSE(root.remove("out/secret.json"));
    EXPECT_FALSE(root.statNoFollow(".."));
    EXPECT_FALSE(root.rename("d/f", "out/f"));
    EXPECT_FALSE(root.link("d/f", "out/f"));
    EXPECT_FALSE(root.openRoot("out"));
    // The link's target lies outside, so its permissions must not change; the check for write
    // access by others proves that.
    EXPECT_FALSE(root.chmod("d/l", 0777));
    EXPECT_TRUE(fs::exists(outside_ / "secret.json"));
    EXPECT_FALSE(fs::exists(outside_ / "new"));
    EXPECT_FALSE(fs::exists(outside_ / "f"));
    EXPECT_NE(fs::status(outside_ / "secret.json").permissions() & fs::perms::others_write, fs::perms::others_write);

    // Publication by hard link never replaces an existing name.
    write(home_ / "d" / "g", "y");
    // This differs from rename, which replaces what is there. The caller learns that the name was
    // taken and the file already under it stays.
    auto exists = root.link("d/f", "d/g");
    ASSERT_FALSE(exists);
    EXPECT_TRUE(is(exists.error(), std::errc::file_exists));
    ASSERT_TRUE(root.link("d/f", "d/h"));
    // Two hard links are one file, so their identities are equal; this is also what lets a swapped
    // file be told apart.
    EXPECT_EQ(root.stat("d/h")->identity, root.stat("d/f")->identity);
    EXPECT_EQ(root.statNoFollow("d/l")->type, FileType::Symlink);

    auto list = root.list("d");
    ASSERT_TRUE(list);
    // f, g, h and the link l. The entries "." and ".." are not part of a list.
    EXPECT_EQ(list->size(), 4u);
}

// The name checked must be the name opened: the system would stop reading
// a name at a NUL, so every primitive refuses one.
TEST_F(StoreTest, NamesHoldingNulAreRefusedByEveryPrimitive) {
    fs::create_directories(home_ / "docs");
    write(home_ / "docs" / "in.json", R"({"status":"in"})");
    Root root = home();
    // The length is given because construction from a literal alone would stop at the NUL: 12
    // bytes of name, the NUL and 8 bytes after it make 21. The part before the NUL names an
    // existing file, so a call that let the system cut the name would succeed.
    const std::string name("docs/in.json\0/../../x", 21);
    const std::string dir("docs\0/..", 8);
    auto invalid = [](const auto& result) { return !result && is(result.error(), std::errc::invalid_argument); };

    EXPECT_TRUE(invalid(root.openRead(name)));
    EXPECT_TRUE(invalid(root.openReadWrite(name, 0600)));
    EXPECT_TRUE(invalid(root.createExclusive(name, 0600)));
    EXPECT_TRUE(invalid(root.makeDirectory(dir, 0700)));
    EXPECT_TRUE(invalid(root.statNoFollow(name)));
    EXPECT_TRUE(invalid(root.stat(name)));
    EXPECT_TRUE(invalid(root.chmod(name, 0600)));
    // Calls with two names are tried with the bad one on either side, since each name needs its
    // own check.
    EXPECT_TRUE(invalid(root.rename(name, "docs/moved.json")));
    EXPECT_TRUE(invalid(root.rename("docs/in.json", name)));
    EXPECT_TRUE(invalid(root.link(name, "docs/linked.json")));
    EXPECT_TRUE(invalid(root.link("docs/in.json", name)));
    EXPECT_TRUE(invalid(root.remove(name)));
    EXPECT_TRUE(invalid(root.openRoot(dir)));
    EXPECT_TRUE(invalid(root.list(dir)));
    EXPECT_TRUE(invalid(root.syncDirectory(dir)));
    // Five bytes: the NUL and "/etc". Opening the root itself takes a plain string too, and cut at
    // the NUL it would be the valid home.
    EXPECT_TRUE(invalid(Root::open(home_.string() + std::string("\0/etc", 5))));
    // The functions built on Root must pass on the same code and not turn it into errNeedsReview.
    EXPECT_TRUE(invalid(openDirectory(root, dir)));
    EXPECT_TRUE(invalid(regular(root, name)));
    Rec rec;
    EXPECT_TRUE(invalid(readJSON(root, name, 1024, rec)));
    EXPECT_TRUE(invalid(writeJSON(root, name, rec)));
    EXPECT_EQ(read(home_ / "docs" / "in.json"), R"({"status":"in"})");
    // The one file is still the original, so neither the exclusive create nor the writes, links
    // and renames left anything behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "docs"), {}), 1);
}

}  // namespace
}  // namespace fenn::transfers
