/*
 * Drives both ends of a single item transfer over a connected pair of channels and checks the
 * returned statuses, the saved progress and the files left on disk. The fixture gives a test its
 * own temporary src and dst trees, and its move helper runs sendItem and receiveItem on one
 * io_context until no work is left. The progress record and the list of saved statuses live in the
 * fixture and carry over from one move to the next, so a test that wants a first attempt resets
 * them. The crash tests instead write into the record what an earlier attempt would have left.
 * Tests that need a source breaking the rules skip move and send the messages by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/digest.hpp"
#include "core/ids.hpp"
#include "socket_channel.hpp"
#include "transfers/items.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace fenn::transfers {
namespace {

// SetUp puts this ID in job_, and the crash tests pass it to partPrefix. Both must use the same
// value, or the part names made here would not count as the item's own.
constexpr const char* kJob = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

// Pads n to twelve digits, so 1 gives 00000000-0000-4000-8000-000000000001. That is 36 characters
// and a terminator, which fits the 40 byte buffer.
std::string itemID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// A channel that runs `hook` once, at the first write of more than a
// message's worth of bytes (the first block of a file).
class Watched final : public Channel {
public:
    Watched(std::unique_ptr<Channel> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    asio::awaitable<Status> write(std::string_view bytes) override {
        // The exchange empties hook_ before the call, so later large writes go straight through.
        // The hook runs to its end before these bytes are passed on, and as it blocks the only
        // thread running the io_context, neither side advances meanwhile.
        if (hook_ && bytes.size() > 4096) std::exchange(hook_, {})();
        co_return co_await inner_->write(bytes);
    }
    asio::awaitable<Status> readExactly(std::span<char> into) override {
        co_return co_await inner_->readExactly(into);
    }
    void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<Channel> inner_;
    std::function<void()> hook_;
};

class ItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/fenn-items-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ / "src");
        fs::create_directories(base_ / "dst" / "in");
        src_ = open(base_ / "src");
        dst_ = open(base_ / "dst");
        job_.ID = kJob;
    }
    void TearDown() override { fs::remove_all(base_); }

    static Root open(const fs::path& p) {
        auto r = Root::open(p.string());
        EXPECT_TRUE(r);
        return std::move(*r);
    }
    // The stream is a temporary that closes at the end of the statement, so a stat or read on the
    // next line sees all the bytes. An existing file is truncated and keeps its inode.
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A fixed seed gives the same bytes on every run, and two seeds give two different contents of
    // one length, which the rewrite test needs.
    static std::string randomBytes(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(gen());
        return out;
    }

    // A file item planned from the source file as it stands.
    Item fileItem(int n, const std::string& name, const std::string& dest) {
        // Size and modification time come from the disk, the time in whole seconds, so the file
        // must be written before this is called. A test makes a plan go stale by changing the item
        // or the file afterwards.
        struct stat st {};
        EXPECT_EQ(::stat((base_ / "src" / name).c_str(), &st), 0);
        return Item{itemID(n), name, dest, std::string(kTypeFile), st.st_size, st.st_mtim.tv_sec};
    }

    // Runs both sides of one item over a socket pair until both end;
    // `onChunk` runs on the source's first write of file bytes.
    std::pair<Status, Status> move(const Item& item, std::function<void()> onChunk = {}) {
        // The channels, the item and both results are used by reference from the coroutines. They
        // stay valid because run below returns before this function does.
        asio::io_context io;
        auto [a, b] = testing::channelPair(io.get_executor());
        // The wrapper takes over the channel and replaces it in a. This must come before a.get()
        // below, since a pointer taken earlier would write past the hook.
        if (onChunk) a = std::make_unique<Watched>(std::move(a), std::move(onChunk));
        // Both results start as failures, because a default Status means success and a side that
        // never reached its end would otherwise look fine.
        Status sent = fail(Error("not run")), received = fail(Error("not run"));
        asio::co_spawn(io, [&, ch = a.get()]() -> asio::awaitable<void> {
            Status st = co_await sendItem(*ch, src_, item);
            sent = st;
        }, asio::detached);
        // Notes the item's status at the moment of each save, so statuses_ shows the order in
        // which the record moved on. The at call throws on a missing entry, so the receiver must
        // have put the item in progress_ before it saves.
        const SaveState save = [this, &item]() -> asio::awaitable<Status> {
            statuses_.push_back(progress_.Items.at(item.ID).Status);
            co_return Status{};
        };
        const ReportProgress report = [this](int64_t bytes) -> asio::awaitable<Status> {
            reported_.push_back(bytes);
            co_return Status{};
        };
        asio::co_spawn(io, [&, ch = b.get()]() -> asio::awaitable<void> {
            Status st = co_await receiveItem(*ch, dst_, progress_, save, report, job_, item);
            received = st;
        }, asio::detached);
        // Returns once both coroutines have ended or nothing is pending. Everything runs on this
        // one thread, so the fixture's vectors need no lock.
        io.run();
        return {sent, received};
    }

    // Looks only in dir itself, not below it. The iterator promises no order, which does not
    // matter to callers that expect an empty result.
    std::vector<std::string> partFiles(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().filename().string());
        }
        return out;
    }

    fs::path base_;
    Root src_, dst_;
    Job job_;
    // Outlives a single move on purpose: a second move with the same item sees what the first one
    // recorded, as a later attempt would.
    state progress_;
    // Appended to on each save and not cleared by move, so a test clears it before the run whose
    // order it wants to compare.
    std::vector<std::string> statuses_;
    std::vector<int64_t> reported_;
};

// Walks the sizes where chunking can go wrong. 32769 leaves a last chunk of one byte, and 3 * 1024
// * 1024 + 7 is 3145735 bytes, or 96 runs of 32768 and 7 bytes more.
TEST_F(ItemsTest, FilesOfEverySizeArriveWholeAndVerified) {
    // Empty, one chunk exactly, one byte over, and several blocks.
    const size_t sizes[] = {0, 32768, 32769, 3 * 1024 * 1024 + 7};
    int n = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // Each size begins with no record, so the three saves checked below belong to this file
        // alone.
        progress_ = {};
        statuses_.clear();
        const std::string name = "f" + std::to_string(size);
        const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        write(base_ / "src" / name, bytes);
        const Item item = fileItem(++n, name, "in/" + name);
        auto [sent, received] = move(item);
        ASSERT_TRUE(sent) << sent.error().text();
        ASSERT_TRUE(received) << received.error().text();
        EXPECT_EQ(read(base_ / "dst" / "in" / name), bytes);
        EXPECT_EQ(progress_.Items.at(item.ID).Status, item::completed);
        EXPECT_EQ(progress_.Items.at(item.ID).Digest, Sha256::hexOf(bytes));
        // The publishing step must be saved between the other two. It is the record that the crash
        // test below starts from when the file has been checked but its completion was not noted.
        EXPECT_EQ(statuses_, (std::vector<std::string>{"receiving", "publishing", "completed"}));
        EXPECT_TRUE(partFiles(base_ / "dst" / "in").empty());
        struct stat st {};
        ASSERT_EQ(::stat((base_ / "dst" / "in" / name).c_str(), &st), 0);
        // A file published by a hard link has two names until the part name is removed. One link
        // shows that no second name is left anywhere, not just in this folder.
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

// Moves the same item twice with the same record, then a third time after the delivered file was
// altered.
TEST_F(ItemsTest, CompletedItemsAreVerifiedAndSkippedAndAChangedOneIsRefused) {
    write(base_ / "src" / "a", "alpha");
    const Item item = fileItem(1, "a", "in/a");
    ASSERT_TRUE(move(item).second);
    statuses_.clear();
    auto [sent, received] = move(item);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
    // A single save, with no receiving or publishing before it, shows that the second attempt
    // found the file in place and did not fetch it again.
    EXPECT_EQ(statuses_, (std::vector<std::string>{"completed"}));

    // The new text has the same five bytes in length, so the size still agrees and only the digest
    // can tell that the file changed.
    write(base_ / "dst" / "in" / "a", "alphA");
    std::tie(sent, received) = move(item);
    ASSERT_FALSE(received);
    EXPECT_TRUE(is(received.error(), errNeedsReview));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(is(sent.error(), errNeedsReview));  // told by the notice
    // The refusal leaves the altered file as it is. Replacing it could destroy work done after the
    // transfer.
    EXPECT_EQ(read(base_ / "dst" / "in" / "a"), "alphA");
}

// A first attempt has no claim to anything already at its destination, be it a file, an empty
// folder or a link, so all three must end in errNeedsReview on both sides.
TEST_F(ItemsTest, AnOccupiedDestinationIsNeverTouched) {
    write(base_ / "src" / "a", "new");
    write(base_ / "dst" / "in" / "file", "old");
    fs::create_directories(base_ / "dst" / "in" / "dir");
    // The link leads out of the destination root to a file that is normally present, so following
    // it would reach something that is not part of the transfer.
    ASSERT_EQ(::symlink("/etc/passwd", (base_ / "dst" / "in" / "link").c_str()), 0);
    for (const char* dest : {"in/file", "in/dir", "in/link"}) {
        SCOPED_TRACE(dest);
        // The three moves share item ID 1. Without the reset, an entry from one destination could
        // influence the next.
        progress_ = {};
        auto [sent, received] = move(fileItem(1, "a", dest));
        ASSERT_FALSE(received);
        EXPECT_TRUE(is(received.error(), errNeedsReview));
        ASSERT_FALSE(sent);
        EXPECT_TRUE(is(sent.error(), errNeedsReview));
    }
    EXPECT_EQ(read(base_ / "dst" / "in" / "file"), "old");
    EXPECT_TRUE(fs::is_directory(base_ / "dst" / "in" / "dir"));
    EXPECT_TRUE(fs::is_empty(base_ / "dst" / "in" / "dir"));
    EXPECT_TRUE(partFiles(base_ / "dst" / "in").empty());
}

// Path, size and bytes all still match the plan, so the modification time alone has to stop the
// transfer, on both sides and before anything appears at the destination.
TEST_F(ItemsTest, ASourceFileTouchedAfterPlanningIsRefused) {
    write(base_ / "src" / "a", "same");
    Item item = fileItem(1, "a", "in/a");
    item.Modified -= 1;  // planned a second earlier: same bytes, other time
    auto [sent, received] = move(item);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(is(sent.error(), errNeedsReview));
    ASSERT_FALSE(received);
    EXPECT_TRUE(is(received.error(), errNeedsReview));
    EXPECT_FALSE(fs::exists(base_ / "dst" / "in" / "a"));
    EXPECT_TRUE(partFiles(base_ / "dst" / "in").empty());
}

// Rewritten in place while it is read, its modification time put back:
// only the change time tells, and the source refuses to send a mix.
TEST_F(ItemsTest, ASourceFileRewrittenWhileReadIsRefusedWhateverItsTimes) {
    // 8 MiB is far more than the first block, so most of the file is still to be sent when the
    // hook rewrites it.
    const fs::path path = base_ / "src" / "a";
    write(path, randomBytes(8 << 20, 1));
    const Item item = fileItem(1, "a", "in/a");
    auto [sent, received] = move(item, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's coarse step
        // The times are read before the rewrite, because they are what utimensat puts back
        // afterwards.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const std::string other = randomBytes(8 << 20, 2);
        // Opening with in and out does not truncate, so the same inode is overwritten from its
        // start and the size stays equal. The temporary stream closes at the end of the statement.
        // If it flushed after utimensat, the modification time would move again.
        std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).write(other.data(), std::streamsize(other.size()));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        // Setting the times cannot restore the change time, which the kernel moves to the present
        // on this very call. That is the trace the source has left to find.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    });
    ASSERT_FALSE(sent);
    EXPECT_TRUE(is(sent.error(), errNeedsReview)) << sent.error().text();
    EXPECT_FALSE(received);
    EXPECT_FALSE(fs::exists(base_ / "dst" / "in" / "a"));
    EXPECT_TRUE(partFiles(base_ / "dst" / "in").empty());
}

TEST_F(ItemsTest, DirectoriesAreCreatedNeverMergedAndRecoveredAfterACrash) {
    // A directory item carries no source path, size or time, as there are no bytes to read or
    // compare.
    const Item dir{itemID(1), "", "in/new", std::string(kTypeDirectory), 0, 0};
    auto [sent, received] = move(dir);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(received);
    EXPECT_TRUE(fs::is_directory(base_ / "dst" / "in" / "new"));
    // The mask drops bits such as set-group-ID that a parent folder may pass on. What remains must
    // be exactly 0700, open to the owner alone.
    EXPECT_EQ(fs::status(base_ / "dst" / "in" / "new").permissions() & fs::perms::all, fs::perms::owner_all);

    // An existing folder, also an empty one, is someone else's.
    fs::create_directories(base_ / "dst" / "in" / "theirs");
    progress_ = {};
    const Item other{itemID(2), "", "in/theirs", std::string(kTypeDirectory), 0, 0};
    std::tie(sent, received) = move(other);
    ASSERT_FALSE(received);
    EXPECT_TRUE(is(received.error(), errNeedsReview));

    // Crashed after the folder was made under its part name: finished.
    const std::string part = partPrefix(kJob, itemID(3)) + "1.part";
    // The folder exists only under its part name and the record names it, so the attempt has just
    // the rename left to do.
    fs::create_directories(base_ / "dst" / "in" / part);
    progress_ = {};
    progress_.Items[itemID(3)] = {std::string(item::creating), "", part};
    std::tie(sent, received) = move(Item{itemID(3), "", "in/made", std::string(kTypeDirectory), 0, 0});
    ASSERT_TRUE(received) << received.error().text();
    EXPECT_TRUE(fs::is_directory(base_ / "dst" / "in" / "made"));
    // The old name must be gone: the folder was renamed into place, not made a second time beside
    // it.
    EXPECT_FALSE(fs::exists(base_ / "dst" / "in" / part));

    // Crashed after the rename, before the record: ours, adopted.
    progress_ = {};
    // The recorded part name is not on disk while the final folder is. Together they say that the
    // rename took place, so the folder can be accepted instead of refused as someone else's.
    progress_.Items[itemID(4)] = {std::string(item::creating), "", partPrefix(kJob, itemID(4)) + "2.part"};
    fs::create_directories(base_ / "dst" / "in" / "renamed");
    std::tie(sent, received) = move(Item{itemID(4), "", "in/renamed", std::string(kTypeDirectory), 0, 0});
    EXPECT_TRUE(received);

    // Recorded "creating" without a part name of ours: the folder may be
    // anyone's.
    progress_ = {};
    // Differs from the case before in the empty part name, and that alone turns acceptance into a
    // refusal. The status "creating" is no proof of ownership.
    progress_.Items[itemID(5)] = {std::string(item::creating), "", ""};
    std::tie(sent, received) = move(Item{itemID(5), "", "in/renamed", std::string(kTypeDirectory), 0, 0});
    ASSERT_FALSE(received);
    EXPECT_TRUE(is(received.error(), errNeedsReview));
}

// Plays the crash points of a file transfer one after another on the same item and folder. Each
// step builds on the files the one before left behind, so their order matters.
TEST_F(ItemsTest, AnAttemptAfterACrashFindsEveryPartFile) {
    write(base_ / "src" / "a", "content");
    const Item item = fileItem(1, "a", "in/a");
    const fs::path in = base_ / "dst" / "in";

    // Crashed while receiving: the old part file goes, the item arrives.
    const std::string old = partPrefix(kJob, item.ID) + "5.part";
    // Four of the seven bytes of "content", as a broken-off transfer would leave them.
    write(in / old, "cont");
    progress_.Items[item.ID] = {std::string(item::receiving), "", old};
    auto [sent, received] = move(item);
    ASSERT_TRUE(received) << received.error().text();
    EXPECT_EQ(partFiles(in), std::vector<std::string>{});

    // Crashed between the link and its record: verified, part file removed.
    const std::string linked = partPrefix(kJob, item.ID) + "6.part";
    // A hard link gives one file two names, which is the state on disk after publishing and before
    // the part name is removed.
    fs::create_hard_link(in / "a", in / linked);
    // The record holds status, digest and part name. The digest lets the receiver check the file
    // at the destination against what it had verified before the crash.
    progress_.Items[item.ID] = {std::string(item::publishing), Sha256::hexOf("content"), linked};
    std::tie(sent, received) = move(item);
    ASSERT_TRUE(received);
    EXPECT_EQ(partFiles(in), std::vector<std::string>{});
    EXPECT_EQ(progress_.Items[item.ID].Status, item::completed);

    // Verified but never linked: received afresh, the stale part file goes.
    fs::remove(in / "a");
    const std::string verified = partPrefix(kJob, item.ID) + "7.part";
    write(in / verified, "content");
    // The same kind of record as in the step before, but now the destination is missing. What is
    // on disk decides between finishing and receiving again, not the status alone.
    progress_.Items[item.ID] = {std::string(item::publishing), Sha256::hexOf("content"), verified};
    std::tie(sent, received) = move(item);
    ASSERT_TRUE(received);
    EXPECT_EQ(read(in / "a"), "content");
    EXPECT_EQ(partFiles(in), std::vector<std::string>{});

    // A recorded part name that is not the item's own is never deleted.
    write(in / "keep.part", "x");
    // The destination is cleared so that the item really has to be received and the cleanup of old
    // part files gets its turn.
    fs::remove(in / "a");
    // The name ends in .part but lacks the prefix built from the job and item IDs. Deleting by the
    // recorded name alone would let a wrong record remove a stranger's file.
    progress_.Items[item.ID] = {std::string(item::receiving), "", "keep.part"};
    std::tie(sent, received) = move(item);
    ASSERT_TRUE(received);
    EXPECT_EQ(read(in / "keep.part"), "x");
}

// A source that sends what it likes: each bad chunk header ends the item
// with a refusal and leaves no part file.
TEST_F(ItemsTest, BadChunksAreRefusedAndThePartFileGoes) {
    // The item is 10 bytes long. 0 is a chunk that brings nothing, 32769 is one byte over a full
    // chunk, and 11 is one more than the item has left.
    const int64_t sizes[] = {0, 32769, 11};
    for (int64_t bad : sizes) {
        SCOPED_TRACE(bad);
        progress_ = {};
        const Item item{itemID(1), "x", "in/x", std::string(kTypeFile), 10, 0};
        asio::io_context io;
        auto [a, b] = testing::channelPair(io.get_executor());
        Status received = fail(Error("not run"));
        asio::co_spawn(io, [&, ch = a.get()]() -> asio::awaitable<void> {
            auto ready = co_await receive(*ch);
            EXPECT_TRUE(ready && ready->Kind == "item");
            const std::string none;
            (void)co_await send(*ch, "file", item.ID, none, 10, false);
            (void)co_await send(*ch, "chunk", none, none, bad, false);
            // No bytes follow the chunk header, so the refusal has to come from the announced size
            // alone.
            auto notice = co_await receive(*ch);
            EXPECT_TRUE(notice && notice->Kind == "error");
        }, asio::detached);
        const SaveState save = []() -> asio::awaitable<Status> { co_return Status{}; };
        const ReportProgress report = [](int64_t) -> asio::awaitable<Status> { co_return Status{}; };
        asio::co_spawn(io, [&, ch = b.get()]() -> asio::awaitable<void> {
            Status st = co_await receiveItem(*ch, dst_, progress_, save, report, job_, item);
            received = st;
        }, asio::detached);
        io.run();
        ASSERT_FALSE(received);
        // The starting value of received is a failure too, so ASSERT_FALSE would pass even if the
        // receiver never ended. The kind of error shows that it refused.
        EXPECT_TRUE(is(received.error(), errNeedsReview));
        EXPECT_TRUE(partFiles(base_ / "dst" / "in").empty());
        EXPECT_FALSE(fs::exists(base_ / "dst" / "in" / "x"));
    }
}

// A source driven by hand: any chunk sizes, then a digest of its choosing.
// Only the digest of the bytes as sent, in lower case, is published, and
// it is published whole whatever the chunks were cut to.
TEST_F(ItemsTest, OnlyTheDigestOfTheBytesSentIsPublished) {
    // 2109497 bytes. Cut by 1000 this makes 2109 full chunks and a last one of 497, so chunk ends
    // do not fall on powers of two.
    const std::string bytes = randomBytes((1 << 20) * 2 + 12345, 7);
    const std::string right = Sha256::hexOf(bytes);
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The chunk field is the number of bytes put in each message, and published says whether the
    // receiver should answer "saved" or "error".
    struct Case {
        const char* name;
        size_t chunk;
        std::string digest;
        bool published;
    };
    // The rows vary the digest text, not the file: all five send the same bytes. The third row's
    // digest is that of the bytes without their first one, and "short" cuts the digest to 63
    // characters.
    const Case cases[] = {
        {"full chunks", kChunkBytes, right, true},
        {"odd chunks", 1000, right, true},
        {"one byte changed", kChunkBytes, Sha256::hexOf(bytes.substr(1)), false},
        {"upper case", kChunkBytes, upper, false},
        {"short", kChunkBytes, right.substr(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        progress_ = {};
        statuses_.clear();
        // A file published by an earlier row would make this one fail as an occupied destination.
        // Removing a missing file is no error, so the first row passes here too.
        fs::remove(base_ / "dst" / "in" / "x");
        const Item item{itemID(1), "x", "in/x", std::string(kTypeFile), static_cast<int64_t>(bytes.size()), 0};
        asio::io_context io;
        auto [a, b] = testing::channelPair(io.get_executor());
        asio::co_spawn(io, [&, ch = a.get()]() -> asio::awaitable<void> {
            auto ready = co_await receive(*ch);
            EXPECT_TRUE(ready && ready->Kind == "item");
            const std::string none;
            (void)co_await send(*ch, "file", item.ID, none, item.Size, false);
            for (size_t at = 0; at < bytes.size(); at += c.chunk) {
                // substr stops at the end of the bytes, so the last part may be shorter, and its
                // real size goes in the header before it.
                const std::string_view part = std::string_view(bytes).substr(at, c.chunk);
                (void)co_await send(*ch, "chunk", none, none, static_cast<int64_t>(part.size()), false);
                (void)co_await ch->write(part);
            }
            (void)co_await send(*ch, "digest", item.ID, c.digest, 0, false);
            auto answer = co_await receive(*ch);
            EXPECT_TRUE(answer && answer->Kind == (c.published ? "saved" : "error"));
        }, asio::detached);
        // Keeps the saved statuses so that the refused rows can show below that "publishing" was
        // not among them.
        const SaveState save = [&]() -> asio::awaitable<Status> {
            statuses_.push_back(progress_.Items.at(item.ID).Status);
            co_return Status{};
        };
        const ReportProgress report = [](int64_t) -> asio::awaitable<Status> { co_return Status{}; };
        Status received = fail(Error("not run"));
        asio::co_spawn(io, [&, ch = b.get()]() -> asio::awaitable<void> {
            Status st = co_await receiveItem(*ch, dst_, progress_, save, report, job_, item);
            received = st;
        }, asio::detached);
        io.run();
        EXPECT_TRUE(partFiles(base_ / "dst" / "in").empty());
        if (c.published) {
            ASSERT_TRUE(received) << received.error().text();
            EXPECT_EQ(read(base_ / "dst" / "in" / "x"), bytes);
            EXPECT_EQ(progress_.Items.at(item.ID).Digest, right);
            continue;
        }
        ASSERT_FALSE(received);
        EXPECT_TRUE(is(received.error(), errNeedsReview));
        EXPECT_FALSE(fs::exists(base_ / "dst" / "in" / "x"));
        // Refused before the record that would let a later attempt adopt it.
        EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), std::string(item::publishing)), 0);
    }
}

// Starts from the one call that succeeds and spoils a single argument at a time, so each failure
// has one cause.
TEST_F(ItemsTest, VerifyChecksSizeDigestAndKind) {
    write(base_ / "dst" / "in" / "v", "abc");
    const std::string good = Sha256::hexOf("abc");
    EXPECT_TRUE(verify(dst_, "in/v", 3, good));
    EXPECT_TRUE(is(verify(dst_, "in/v", 4, good).error(), errNeedsReview));
    // The digest of another three byte text: the size agrees and the content does not.
    EXPECT_TRUE(is(verify(dst_, "in/v", 3, Sha256::hexOf("abd")).error(), errNeedsReview));
    EXPECT_TRUE(is(verify(dst_, "in/v", 3, good.substr(1)).error(), errNeedsReview));
    // A missing file gives a not-found error and not a file that differs, so a caller can tell
    // nothing there from something wrong there.
    EXPECT_TRUE(verify(dst_, "in/missing", 3, good).error().isNotFound());
}

}  // namespace
}  // namespace fenn::transfers
