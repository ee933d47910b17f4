/*
 * Runs single downloads against a canned server and checks what they leave on disk: the published
 * file, the partial file, the state record and the receipt. A test sets the server's answer, may
 * plant files or a state record as an earlier attempt would have left them, and then calls run,
 * whose status is false when the download did not finish. Writing the record by hand puts a
 * download at a chosen point of recovery. Request and connection counts show whether an outcome
 * was reached before the network was used. The cancellation tests spawn runDownload themselves,
 * because they must act while it is running.
 */
#include <regex>

#include "download_fixture.hpp"

namespace fenn::transfers {
namespace {

using namespace std::chrono_literals;
using test::CannedResponse;
using test::ReceivedRequest;

// Builds a repeatable binary body: the first bytes are 7, 138 and 18 (2 * 131 + 7 = 269, less
// 251). As 251 is prime, the pattern repeats only after 251 bytes and passes through zero, so a
// body cut short, shifted or treated as a C string no longer compares equal.
std::string content(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
    return out;
}

CannedResponse file(const std::string& body) {
    CannedResponse r;
    r.headers = {{"Content-Type", "application/zip"}};
    r.body = body;
    return r;
}

TEST_F(DownloadTest, DownloadIsVerifiedAndPublished) {
    const std::string body = content(1'000'000);
    serve([&](const ReceivedRequest&) { return file(body); });
    ASSERT_TRUE(run(request("https://download.test/big.zip")));

    EXPECT_EQ(folderNames(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), body);
    const downloadState s = state();
    EXPECT_TRUE(s.Completed);
    // Publishing is not cleared on success. A finished download has both flags set, while
    // Publishing without Completed means it stopped somewhere in between.
    EXPECT_TRUE(s.Publishing);
    EXPECT_EQ(s.Digest, Sha256::hexOf(body));
    EXPECT_EQ(s.Size, static_cast<int64_t>(body.size()));
    // The name is the fixed prefix, the download ID, six digits in the shape of a time of day and
    // nine more digits, as in "-101010.000000001.partial". The seconds pattern goes past 59, so a
    // leap second would match too.
    const std::regex partialName(std::string("\\.fenn-download-") + kDownloadID + "-[0-2][0-9][0-5][0-9][0-6][0-9]\\.[0-9]{9}\\.partial");
    EXPECT_TRUE(std::regex_match(s.Partial, partialName)) << s.Partial;

    const Receipt r = receipt();
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.Bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(r.TotalBytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(r.CompletedItems, 1);
    EXPECT_TRUE(r.Error.empty());
    // The mask keeps just the nine read, write and execute bits. The published file must be
    // readable and writable by its owner and closed to group and others (0600).
    EXPECT_EQ(dlfs::status(home_ / "Downloads/file.bin").permissions() & dlfs::perms::all,
              dlfs::perms::owner_read | dlfs::perms::owner_write);
}

TEST_F(DownloadTest, DownloadIntoTheHomeItself) {
    serve([](const ReceivedRequest&) { return file("top"); });
    // The destination is relative to the home, so a bare name has no folder part and must still
    // resolve.
    ASSERT_TRUE(run(request("https://download.test/x", "top.bin")));
    EXPECT_EQ(readFile(home_ / "top.bin"), "top");
}

TEST_F(DownloadTest, ExistingDestinationIsNeverReplaced) {
    serve([](const ReceivedRequest&) { return file("new"); });
    writeFile(home_ / "Downloads/file.bin", "mine");
    const Status st = run(request("https://download.test/x"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errNeedsReview));
    expectAttention(downloadText::destination);
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), "mine");
    // Zero requests shows that the taken name is noticed before the link is fetched, not only when
    // the file is published.
    EXPECT_EQ(server_->requestsReceived(), 0);
}

TEST_F(DownloadTest, MissingOrLinkedFolderFails) {
    serve([](const ReceivedRequest&) { return file("x"); });
    ASSERT_FALSE(run(request("https://download.test/x", "Missing/file.bin")));
    expectAttention(errDownloadFailed.text);
    // The link leads to the real Downloads folder inside the same home, so the refusal is due to
    // the link itself and not to where it points. It also gets a different message from the
    // missing folder above.
    dlfs::create_directory_symlink(home_ / "Downloads", home_ / "Linked");
    ASSERT_FALSE(run(request("https://download.test/x", "Linked/file.bin")));
    expectAttention(downloadText::destination);
    EXPECT_EQ(server_->requestsReceived(), 0);
}

// Someone takes the name while the file arrives: the partial file and the
// record stay, every attempt says so until the name is free, and then the
// download starts over.
TEST_F(DownloadTest, NameTakenDuringTheTransfer) {
    const std::string body = content(200'000);
    const dlfs::path destination = home_ / "Downloads/file.bin";
    serve([&](const ReceivedRequest&) {
        // The handler runs once the request has arrived, so the early check of the destination has
        // already passed and the clash can only be met at publishing. The exists test keeps a
        // later request from writing the file again.
        if (!dlfs::exists(destination)) writeFile(destination, "someone else's");
        return file(body);
    });
    ASSERT_FALSE(run(request("https://download.test/x")));
    expectAttention(downloadText::destination);
    const downloadState kept = state();
    // The record now says that the body is complete but has no published name: Publishing is set,
    // Completed is not, and the partial file holds all 200,000 bytes.
    EXPECT_TRUE(kept.Publishing);
    EXPECT_FALSE(kept.Completed);
    EXPECT_EQ(readFile(home_ / "Downloads" / kept.Partial), body);

    ASSERT_FALSE(run(request("https://download.test/x")));
    expectAttention(downloadText::destination);
    EXPECT_EQ(readFile(destination), "someone else's");
    // Still one request after two attempts: the second was refused because of the taken name,
    // without fetching the body again.
    EXPECT_EQ(server_->requestsReceived(), 1);

    dlfs::remove(destination);
    serve([&](const ReceivedRequest&) { return file(body); });
    ASSERT_TRUE(run(request("https://download.test/x")));
    EXPECT_EQ(readFile(destination), body);
    EXPECT_EQ(folderNames(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(receipt().Status, "completed");
}

// The link was made, the record never said so: the next attempt checks the
// published file and completes without asking the server again.
TEST_F(DownloadTest, CrashAfterTheLinkCompletesWithoutNetwork) {
    const std::string body = content(70'000);
    const std::string partial = std::string(".fenn-download-") + kDownloadID + "-101010.000000001.partial";
    writeFile(home_ / "Downloads" / partial, body);
    // A hard link gives the same file a second name, which is the state between making the link
    // and removing the partial name.
    dlfs::create_hard_link(home_ / "Downloads" / partial, home_ / "Downloads/file.bin");
    downloadState s;
    s.Attempt = 2;
    s.Partial = partial;
    // Digest and size must describe the planted body, since recovery compares the published file
    // with them.
    s.Digest = Sha256::hexOf(body);
    s.Size = static_cast<int64_t>(body.size());
    s.Publishing = true;
    writeState(s);

    // The server would answer with a different body, so a repeated download would also show up in
    // the content check below.
    serve([&](const ReceivedRequest&) { return file("other"); });
    ASSERT_TRUE(run(request("https://download.test/x")));
    EXPECT_EQ(server_->connectionsAccepted(), 0);
    // Recovery also removes the leftover partial name, so one entry remains.
    EXPECT_EQ(folderNames(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), body);
    EXPECT_TRUE(state().Completed);
    // Finishing an interrupted publication counts as the same attempt: the number stays 2 in both
    // the record and the receipt.
    EXPECT_EQ(state().Attempt, 2);
    const Receipt r = receipt();
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.Attempt, 2);
    EXPECT_EQ(r.Bytes, static_cast<int64_t>(body.size()));
}

TEST_F(DownloadTest, RecoveryRefusesAChangedOrMissingFile) {
    serve([](const ReceivedRequest&) { return file("x"); });
    downloadState s;
    s.Digest = Sha256::hexOf("finished");
    // "finished" and the "finishes" planted below are both 8 bytes long, so the size check passes
    // and only the digest can tell them apart.
    s.Size = 8;
    s.Publishing = true;
    s.Completed = true;
    writeState(s);
    // The finished file is gone.
    ASSERT_FALSE(run(request("https://download.test/x")));
    expectAttention(downloadText::destination);
    // Another file under its name.
    writeFile(home_ / "Downloads/file.bin", "finishes");
    ASSERT_FALSE(run(request("https://download.test/x")));
    expectAttention(downloadText::destination);
    EXPECT_EQ(server_->requestsReceived(), 0);
}

TEST_F(DownloadTest, PartialOfAnEarlierAttemptIsReplaced) {
    serve([](const ReceivedRequest&) { return file("fresh"); });
    const std::string old = std::string(".fenn-download-") + kDownloadID + "-090000.000000000.partial";
    writeFile(home_ / "Downloads" / old, "stale");
    downloadState s;
    // Publishing stays unset, so this partial file is not a finished body waiting for its name. It
    // is dropped and the body fetched anew.
    s.Partial = old;
    writeState(s);
    ASSERT_TRUE(run(request("https://download.test/x")));
    EXPECT_EQ(folderNames(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), "fresh");
}

// A partial name read from the record leads to a file being removed, so it must belong to this
// download and stay in the folder. The three names fail in different ways: no prefix, a slash
// after a correct prefix, and a step up to the parent folder.
TEST_F(DownloadTest, ForeignPartialNameInTheRecordIsRefused) {
    serve([](const ReceivedRequest&) { return file("x"); });
    writeFile(home_ / "Downloads/keep.txt", "keep");
    for (const std::string& bad : {std::string("keep.txt"), std::string(".fenn-download-") + kDownloadID + "-/x",
                                  std::string("../.fenn-download-") + kDownloadID + "-1"}) {
        downloadState s;
        s.Partial = bad;
        writeState(s);
        ASSERT_FALSE(run(request("https://download.test/x"))) << bad;
        expectAttention(downloadText::destination);
    }
    EXPECT_EQ(readFile(home_ / "Downloads/keep.txt"), "keep");
    EXPECT_EQ(server_->requestsReceived(), 0);
}

TEST_F(DownloadTest, UnreadableStateFails) {
    serve([](const ReceivedRequest&) { return file("x"); });
    writeFile(workerPath(".state.json"), "{not json");
    ASSERT_FALSE(run(request("https://download.test/x")));
    expectAttention(errDownloadFailed.text);
    EXPECT_EQ(server_->requestsReceived(), 0);
}

// The download service cancels the attempt once it sees the phone's
// marker; the marker decides how the receipt reads.
class DownloadCancelTest : public DownloadTest {
protected:
    // The server goes quiet after 100,000 of 500,000 bytes, which leaves the transfer open for the
    // test to cancel.
    void stalled() {
        serve([](const ReceivedRequest&) {
            CannedResponse r = file(std::string(500'000, 'z'));
            r.stallAfter = 100'000;
            return r;
        });
    }

    // Starts a download, waits until bytes have arrived, writes the marker and then cancels. The
    // marker must come before the cancel, because the ending run looks for it to choose between
    // "cancelled" and "waiting".
    Status cancelledDuringTransfer(int64_t markerAttempt) {
        Context ctx;
        auto future =
            dlasio::co_spawn(io_, runDownload(ctx, root_, *client_, request("https://download.test/x")), dlasio::use_future);
        // Waits at most 200 * 20 ms = 4 s for the first bytes, so a transfer that never starts
        // fails the check below instead of hanging here.
        for (int i = 0; i < 200 && receivedSoFar() == 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_GT(receivedSoFar(), 0);
        writeFile(workerPath(".cancel." + std::to_string(markerAttempt)), "");
        ctx.cancel();
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        return future.get();
    }
};

TEST_F(DownloadCancelTest, MarkerOfThisAttemptReadsCancelled) {
    stalled();
    downloadState s;
    s.Attempt = 1;
    writeState(s);
    ASSERT_FALSE(cancelledDuringTransfer(1));
    const Receipt r = receipt();
    EXPECT_EQ(r.Status, "cancelled");
    EXPECT_EQ(r.Error, downloadText::cancelled);
    EXPECT_EQ(r.Attempt, 1);
    // A cancelled download leaves nothing in the folder, not even its partial file.
    EXPECT_TRUE(folderNames().empty());
}

TEST_F(DownloadCancelTest, MarkerOfAnOlderAttemptDoesNothing) {
    stalled();
    downloadState s;
    s.Attempt = 3;
    writeState(s);
    // The record is at attempt 3 and the marker names attempt 2, so the stop reads as an
    // interruption and the download stays "waiting".
    ASSERT_FALSE(cancelledDuringTransfer(2));
    EXPECT_EQ(receipt().Status, "waiting");
    EXPECT_EQ(receipt().Error, downloadText::waiting);
}

TEST_F(DownloadCancelTest, MarkerBeforeTheStartSendsNothing) {
    stalled();
    // No state record has been written, so the current attempt is 0 and this marker matches it.
    writeFile(workerPath(".cancel.0"), "");
    ASSERT_FALSE(run(request("https://download.test/x")));
    EXPECT_EQ(receipt().Status, "cancelled");
    EXPECT_EQ(server_->connectionsAccepted(), 0);
}

}  // namespace
}  // namespace fenn::transfers
