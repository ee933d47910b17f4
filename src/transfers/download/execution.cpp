/*
 * Runs one attempt at a download so that a crash at any step can be sorted out by the next run.
 * The body streams into a partial file beside the destination while it is hashed, is read back and
 * compared, and is then linked to its final name. A JSON state record is saved before each step
 * that matters, and recovery compares the destination with the recorded size and digest. Receipts
 * report progress and the outcome. The coroutine gathers one batch while pool threads write and
 * hash the other, so the batches may be swapped only after both have finished.
 */
#include "transfers/download/execution.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/tasks.hpp"
#include "net/link.hpp"
#include "transfers/jobs.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kWriteBatch = 1 << 20;
constexpr auto kProgressSpacing = 250ms;
constexpr std::string_view kUserAgent = "Fenn/0.6";

// The closing dash keeps the prefix for ID 12 from matching a partial file of ID 123.
std::string partialPrefix(std::string_view id) {
    std::string out = ".fenn-download-";
    out += id;
    out += '-';
    return out;
}

// The local time of day to the nanosecond: two partial files of one
// download never share a name, and a person can tell when each began.
std::string partialName(std::string_view id) {
    const int64_t nanos = nowNanos();
    const std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
    std::tm local{};
    localTime(seconds, local);
    char stamp[32];
    // The fraction is padded to nine digits: 5 ms past 14:03:07 gives the stamp 140307.005000000.
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d.%09lld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(nanos % 1000000000));
    return partialPrefix(id) + stamp + ".partial";
}

// A recorded partial name is used only if it is one of this download's own,
// a plain name in the destination's folder: a damaged record must not make
// the attempt delete anything else.
bool ownPartial(std::string_view name, std::string_view id) {
    const std::string prefix = partialPrefix(id);
    return name.size() > prefix.size() && name.starts_with(prefix) && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Parameters and case are ignored, so "Text/HTML; charset=utf-8" is cut at the semicolon and
// compared as "text/html". Without a semicolon the whole value is compared, and an answer without
// a type does not count as a webpage.
bool isWebpage(const net::HttpResponse& head) {
    const auto type = head.header("Content-Type");
    if (!type) return false;
    const std::string media = lowerASCII(std::string_view(*type).substr(0, type->find(';')));
    return media == "text/html" || media == "application/xhtml+xml";
}

struct Hashed {
    std::string digest;
    int64_t size = 0;
};

// Reads from the file's current position until a read returns 0 bytes, so it needs a freshly
// opened file to cover the whole content. The size is counted from the bytes read, not taken from
// the file's metadata.
Result<Hashed> hashWhole(File& file) {
    Sha256 hash;
    Hashed out;
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
        auto n = file.read(buffer.data(), buffer.size());
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        hash.update(std::string_view(buffer.data(), *n));
        out.size += static_cast<int64_t>(*n);
    }
    out.digest = hash.hex();
    return out;
}

// Runs f on the blocking pool and hands back its result; the optional spares the result type a
// default constructor. f is held by reference, so the call must be awaited in the expression that
// creates the lambda.
template <class F>
auto blocking(F&& f) -> asio::awaitable<decltype(f())> {
    std::optional<decltype(f())> out;
    co_await onBlockingPool([&] { out.emplace(f()); });
    co_return std::move(*out);
}

// Everything one run shares between its coroutines, the HTTP handlers and the pool. Handlers and
// pool work hold a pointer to it, so it must stay at one address until they are done; root, client
// and job are references that must outlive it.
struct Attempt {
    Attempt(Context c, const Root& r, DownloadClient& cl, const DownloadJob& j)
        : ctx(std::move(c)), root(r), client(cl), job(j) {}

    Context ctx;
    const Root& root;
    DownloadClient& client;
    const DownloadJob& job;

    downloadState state;
    int64_t received = 0;
    int64_t total = 0;
    // Empty when the server announced no length; total then stays 0 and the final length
    // comparison is skipped.
    std::optional<int64_t> declared;

    Root folder;
    std::string name;  // the destination's last element
    File partial;      // open while the body arrives
    // Only a file this run created is removed when the run fails.
    bool createdPartial = false;

    Sha256 hash;
    std::string filling;  // pieces not yet handed to the writer
    std::string writing;  // the batch the writer and the hasher have
    // Set on a pool thread by writePiece(), so it may be read only after waiting for the writer.
    Status written;
    // Both are optional because they need the coroutine's executor, which fetch() supplies before
    // the request starts.
    std::optional<BackgroundWork> writer;
    std::optional<BackgroundWork> hasher;
    std::optional<steady_clock::time_point> lastProgress;

    std::string file(std::string_view kind) const { return workerFile(job.ID, downloadFile(kind)); }

    bool cancelMarker() const { return downloadCancelled(root, job.ID, state.Attempt); }

    asio::awaitable<Status> saveState() {
        Status st;
        co_await onBlockingPool([&] { st = writeJSON(root, file(names::stateSuffix), state); });
        co_return st;
    }

    asio::awaitable<Status> writeDownloadReceipt(std::string_view status, std::string_view message) {
        Receipt r;
        r.Attempt = state.Attempt;
        r.ID = job.ID;
        r.Status = std::string(status);
        r.Bytes = received;
        r.TotalBytes = total;
        // A recovered download received nothing in this run, so the sizes come from the state: a
        // file of 5000 bytes is reported as 5000 of 5000 although received is 0.
        if (status == receipt::completed) {
            r.Bytes = r.TotalBytes = state.Size;
            r.CompletedItems = 1;
        }
        r.UpdatedAt = nowMillis();
        r.Error = std::string(message);
        Status st;
        co_await onBlockingPool([&] { st = writeJSON(root, file(names::receiptSuffix), r); });
        co_return st;
    }

    // Shared by a fresh publication and by recovery. Completed is saved first, so if the run stops
    // before the receipt is written, the next one verifies the file in recover() and comes through
    // here again. The partial name is by then a second link to the published file, so removing it
    // leaves the content in place.
    asio::awaitable<Status> complete() {
        state.Completed = true;
        if (auto st = co_await saveState(); !st) co_return st;
        if (!state.Partial.empty()) (void)folder.remove(state.Partial);
        co_return co_await writeDownloadReceipt(receipt::completed, "");
    }

    asio::awaitable<Status> steps();
    asio::awaitable<std::optional<Status>> recover();
    asio::awaitable<Status> fetch();
    asio::awaitable<Status> takePiece(std::string_view piece);
    // The piece in `writing` to the partial file and the hash; runs on the
    // blocking pool. A member, so that it outlives the call that starts it.
    void hashPiece() { hash.update(writing); }
    void writePiece() {
        written = partial.writeAll(writing);
        if (written) partial.startWriteback();
    }
    asio::awaitable<Status> writeBatch();
    Result<net::BodyAction> takeHead(const net::HttpResponse& head, std::optional<uint64_t> length);
    asio::awaitable<void> finishAttempt(const Error& err);
};

// The publication an earlier run began: nothing when it never happened
// and the download starts over, else how the attempt ends.
asio::awaitable<std::optional<Status>> Attempt::recover() {
    auto found = co_await blocking([&] { return regular(folder, name); });
    if (!found) {
        // A missing destination means two things. If the state says only publishing, the link was
        // never made and the download may start over; if it says completed, the file has gone
        // since, and it is not fetched again unasked.
        if (found.error().isNotFound()) {
            if (state.Completed) co_return Status(fail(errNeedsReview));
            co_return std::nullopt;
        }
        co_return Status(fail(std::move(found.error())));
    }
    auto hashed = co_await blocking([&] { return hashWhole(*found); });
    (void)found->close();
    // Matching size and digest prove that the link was made before the earlier run stopped.
    // Anything else under that name is left untouched.
    if (!hashed || hashed->size != state.Size || hashed->digest != state.Digest) {
        co_return Status(fail(errNeedsReview));
    }
    co_return co_await complete();
}

asio::awaitable<Status> Attempt::steps() {
    Status loaded;
    co_await onBlockingPool([&] { loaded = readJSON(root, file(names::stateSuffix), kDownloadRecordLimit, state); });
    if (!loaded) {
        // No record means a first run; any other read failure ends the attempt, so that an
        // existing record is not overwritten.
        if (!loaded.error().isNotFound()) co_return loaded;
        state = downloadState{};
    }
    if (!state.Partial.empty() && !ownPartial(state.Partial, job.ID)) co_return fail(errNeedsReview);

    // "a/b/c.zip" splits into the folder "a/b" and the name "c.zip"; a bare "c.zip" belongs to the
    // folder ".".
    const auto slash = job.Destination.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : job.Destination.substr(0, slash);
    name = slash == std::string::npos ? job.Destination : job.Destination.substr(slash + 1);
    auto opened = co_await blocking([&] { return openDirectory(root, directory); });
    if (!opened) co_return fail(std::move(opened.error()));
    folder = std::move(*opened);

    if (state.Publishing || state.Completed) {
        auto recovered = co_await recover();
        if (recovered) co_return std::move(*recovered);
    }

    // Whatever holds the name, it is not ours to replace.
    const auto existing = folder.statNoFollow(name);
    // Links are not followed, so even a symbolic link pointing nowhere counts as holding the name.
    if (existing) co_return fail(errNeedsReview);
    if (!existing.error().isNotFound()) co_return fail(existing.error());

    if (!state.Partial.empty()) {
        // A recorded name without a file is normal, because the name is saved before the file is
        // created.
        if (auto removed = folder.remove(state.Partial); !removed && !removed.error().isNotFound()) {
            co_return removed;
        }
    }
    // The name is recorded before the file exists: a crash in between
    // leaves a name without a file, never a file nobody knows of.
    state.Partial = partialName(job.ID);
    // Recovery may have found that an earlier publication never happened. Its marks are cleared
    // before saving, so that a crash during the fetch does not send the next run into recover(),
    // and so that runDownload() removes the partial file if this run fails.
    state.Publishing = false;
    state.Digest.clear();
    state.Size = 0;
    if (auto st = co_await saveState(); !st) co_return st;
    if (cancelMarker()) co_return fail(errCancelled);
    if (auto st = co_await writeDownloadReceipt(receipt::transferring, ""); !st) co_return st;

    if (auto st = co_await fetch(); !st) co_return st;

    // A close can still report a failed write, so it comes before anything is published.
    const Status closed = partial.close();
    if (!closed) co_return closed;
    if (auto err = ctx.err()) co_return fail(std::move(*err));
    if (cancelMarker()) co_return fail(errCancelled);

    // Saved before the link, together with the size and digest from fetch(). If the run stops
    // between the two steps, recover() can tell whether the link was made.
    state.Publishing = true;
    if (auto st = co_await saveState(); !st) co_return st;
    // A link fails when the name is taken, where a rename could replace the file, so one that
    // appeared since the check above survives.
    if (!folder.link(state.Partial, name)) co_return fail(errNeedsReview);
    co_await onBlockingPool([&] { (void)folder.syncDirectory("."); });
    co_return co_await complete();
}

// Status, type and announced size are judged before the file is created, so a refused answer
// leaves nothing on disk.
Result<net::BodyAction> Attempt::takeHead(const net::HttpResponse& head, std::optional<uint64_t> length) {
    if (head.status != 200) return fail(errDownloadFailed);
    if (isWebpage(head)) return fail(errWebpage);
    if (length) {
        // Compared while still unsigned: a huge length would turn negative in the cast below and
        // pass as small.
        if (*length > static_cast<uint64_t>(kMaxDownloadBytes)) return fail(errDownloadFailed);
        declared = static_cast<int64_t>(*length);
        total = *declared;
    }
    auto created = folder.createExclusive(state.Partial, 0600);
    if (!created) return fail(std::move(created.error()));
    partial = std::move(*created);
    createdPartial = true;
    return net::BodyAction::Read;
}

// Pieces gather into a batch; each full batch goes to the disk and into the
// hash, side by side on the blocking pool, while the next one gathers. A
// batch per piece would cost a hand-off between threads every 64 KiB.
asio::awaitable<Status> Attempt::writeBatch() {
    // Both jobs read `writing`, so neither may be running when the buffers are swapped. A write
    // error therefore surfaces when the next batch is handed over, or in fetch() after the last
    // one; success here means only that the batch was started.
    co_await writer->wait();
    co_await hasher->wait();
    if (!written) co_return written;
    writing.swap(filling);
    filling.clear();
    writer->start(BlockingWork{[](void* self) { static_cast<Attempt*>(self)->writePiece(); }, this});
    hasher->start(BlockingWork{[](void* self) { static_cast<Attempt*>(self)->hashPiece(); }, this});
    co_return Status{};
}

asio::awaitable<Status> Attempt::takePiece(std::string_view piece) {
    received += static_cast<int64_t>(piece.size());
    // Counted before the piece is stored, so the limit also holds when the server announced no
    // length. Exactly the limit still passes.
    if (received > kMaxDownloadBytes) co_return fail(errDownloadFailed);
    filling.append(piece);
    if (filling.size() >= kWriteBatch) {
        if (auto st = co_await writeBatch(); !st) co_return st;
    }
    const auto now = steady_clock::now();
    // The first piece is reported at once, later ones at least 250 ms apart: pieces at 0, 100 and
    // 260 ms give receipts at 0 and 260. The count is of bytes received, some of which may still
    // be waiting to be written.
    if (!lastProgress || now - *lastProgress >= kProgressSpacing) {
        if (auto st = co_await writeDownloadReceipt(receipt::transferring, ""); !st) co_return st;
        lastProgress = now;
    }
    co_return Status{};
}

asio::awaitable<Status> Attempt::fetch() {
    if (!net::parseLink(job.URL)) co_return fail(errPublicLink);
    // Asking for an unencoded body keeps the byte count, the announced length and the digest all
    // about the file itself.
    net::Headers headers{{"User-Agent", std::string(kUserAgent)}, {"Accept-Encoding", "identity"}};
    net::HttpStreamHandler handler;
    handler.onHead = [this](const net::HttpResponse& head, std::optional<uint64_t> length) {
        return takeHead(head, length);
    };
    handler.onBody = [this](std::string_view piece) { return takePiece(piece); };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    writer.emplace(executor);
    hasher.emplace(executor);
    auto answer = co_await client.get(ctx, job.URL, std::move(headers), std::move(handler));
    // The rest, smaller than a full batch, is written only if the exchange succeeded; after a
    // failure the partial file is discarded anyway.
    if (answer && !filling.empty()) {
        if (auto st = co_await writeBatch(); !st) co_return st;
    }
    // The writer and the hasher point into this attempt: they are waited
    // for on every path.
    co_await writer->wait();
    co_await hasher->wait();
    if (!answer) co_return fail(std::move(answer.error()));
    if (!written) co_return written;
    // Catches a body that ended short of, or ran past, the announced length.
    if (declared && received != *declared) co_return fail(errDownloadFailed);

    const std::string first = hash.hex();
    // The partial file is synced and then opened again by name. Equal identities show that the
    // name still leads to the file written here, and the second hash shows that it reads back as
    // it arrived.
    const Status verified = co_await blocking([&]() -> Status {
        if (auto st = partial.sync(); !st) return fail(Error::wrap(st.error().text(), Error(errDownloadFailed)));
        auto again = regular(folder, state.Partial);
        if (!again) return fail(errDownloadFailed);
        auto mine = partial.status();
        auto theirs = again->status();
        if (!mine || !theirs || mine->identity != theirs->identity) return fail(errDownloadFailed);
        auto hashed = hashWhole(*again);
        if (!hashed || hashed->size != received || hashed->digest != first) return fail(errDownloadFailed);
        return {};
    });
    if (!verified) co_return verified;
    // Held only in memory until steps() saves them along with the publishing mark.
    state.Digest = first;
    state.Size = received;
    co_return Status{};
}

asio::awaitable<void> Attempt::finishAttempt(const Error& err) {
    std::string message(is(err, errNeedsReview) ? downloadText::destination : errDownloadFailed.text);
    // These two errors explain themselves to the reader, so their own text is shown; other
    // failures get a general message.
    if (is(err, errPublicLink) || is(err, errWebpage)) message = err.text();
    std::string_view status = receipt::attention;
    // The marker is tested before the context, so a download that was cancelled while the worker
    // was also stopping is reported as cancelled, not as waiting.
    if (cancelMarker()) {
        status = receipt::cancelled;
        message = downloadText::cancelled;
    } else if (ctx.cancelled()) {
        status = receipt::waiting;
        message = downloadText::waiting;
    }
    (void)co_await writeDownloadReceipt(status, message);
}

}  // namespace

// The request is taken by value and lives in this coroutine, where the attempt refers to it; root
// and client must stay alive until the result is returned. A failure's receipt is written last,
// after the partial file has been closed and, where it is no longer needed, removed.
asio::awaitable<Status> runDownload(Context ctx, const Root& root, DownloadClient& client, DownloadJob request) {
    Attempt attempt(std::move(ctx), root, client, request);
    const Status result = co_await attempt.steps();
    if (attempt.partial.isOpen()) (void)attempt.partial.close();
    // Before publication a partial file is of no further use; once the
    // state says publishing it is what the next attempt may need.
    if (attempt.createdPartial && !attempt.state.Publishing) (void)attempt.folder.remove(attempt.state.Partial);
    if (!result) co_await attempt.finishAttempt(result.error());
    co_return result;
}

}  // namespace fenn::transfers
