/*
 * Runs one attempt of a copy job, from the saved progress record to the last receipt. runJob loads
 * the record into an Attempt, whose run connects and hands the channel to exchange, which agrees
 * on the plan, moves the items in list order and closes with the source's "finished". Each item is
 * recorded on disk before the next one starts, so a later attempt picks up from that record.
 * Errors travel back as Status values to runJob, where end() turns them into a receipt.
 */
#include "transfers/job.hpp"

#include <optional>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "net/websocket.hpp"
#include "transfers/items.hpp"
#include "transfers/progress.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;

// Holds references to the root and the job, and its callbacks capture this, so it must stay in
// place until run has finished and both referents must outlive it.
struct Attempt {
    Attempt(const Root& r, const Job& j, state loaded)
        : root(r), job(j), destination(j.Role != kRoleSource), record(j, std::move(loaded)) {}

    const Root& root;
    const Job& job;
    const bool destination;
    ProgressRecord record;
    // The item whose entry the next record may change.
    std::string_view current;

    std::string file(std::string_view suffix) const { return workerFile(job.ID, suffix); }

    // For a destination the record outranks the status passed in: with 3 of 3 items completed, a
    // call with "waiting" or "cancelled" still yields "completed" and no error text. A source gets
    // the status it asked for.
    Receipt receipt(std::string_view status, std::string_view text) const {
        Receipt r = record.summary(status, text);
        // A destination that holds every item has what the phone asked for,
        // whatever became of this attempt.
        if (destination && r.CompletedItems == static_cast<int64_t>(job.Items.size())) {
            r.Status = std::string(receipt::completed);
            r.Error.clear();
        }
        return r;
    }

    asio::awaitable<Status> writeReceipt(std::string_view status, std::string_view text) {
        const Receipt r = receipt(status, text);
        Status st;
        // The receipt and st live in this coroutine's frame, which waits here, so the pool work
        // can use them by reference.
        co_await onBlockingPool([&] { st = writeJSON(root, file(names::receiptSuffix), r); });
        co_return st;
    }

    // The state file's content as last written: a record that would write
    // the same bytes again is already on disk.
    std::string savedState;

    // Brings the derived counts up to date with the current item, then writes the record if its
    // bytes differ. savedState changes only after a successful write, so a failed one is tried
    // again on the next call.
    asio::awaitable<Status> saveState() {
        Status st;
        co_await onBlockingPool([&] {
            record.changed(current);
            std::string bytes = record.encode();
            if (bytes == savedState) return;
            st = writeWhole(root, file(names::stateSuffix), bytes);
            if (st) savedState = std::move(bytes);
        });
        if (!st) co_return st;
        // Comes after the state file, so a "completed" receipt never precedes the record that
        // supports it. It is reached even when the bytes were unchanged.
        if (destination && record.allCompleted()) co_return co_await writeReceipt(receipt::completed, "");
        co_return Status{};
    }

    // Adds the arriving file's bytes on top of the completed items: with 300 bytes completed and
    // 40 received, the receipt shows 340. The arriving item must not be marked completed yet, or
    // it would count twice.
    asio::awaitable<Status> reportProgress(int64_t bytes) {
        Receipt r = record.summary(receipt::transferring, "");
        r.Bytes += bytes;
        Status st;
        co_await onBlockingPool([&] { st = writeJSON(root, file(names::receiptSuffix), r); });
        co_return st;
    }

    // The source speaks first and the destination answers only after comparing digests, so a
    // source that receives the matching "plan" knows that the other side has accepted it.
    asio::awaitable<Status> agree(Channel& channel) {
        const std::string digest = planDigest(job);
        const std::string none;
        if (!destination) {
            if (auto st = co_await send(channel, "plan", none, digest, 0, false); !st) co_return st;
        }
        auto theirs = co_await receive(channel);
        if (!theirs) co_return fail(std::move(theirs.error()));
        if (theirs->Kind != "plan" || theirs->Digest != digest) {
            // Told, so that the other side stops with the same outcome
            // rather than waiting for items that never come.
            co_await sendError(channel);
            co_return fail(errNeedsReview);
        }
        if (destination) {
            if (auto st = co_await send(channel, "plan", none, digest, 0, false); !st) co_return st;
        }
        co_return Status{};
    }

    // Told once the plan is agreed.
    std::function<void()> transferring;

    asio::awaitable<Status> run(Context ctx, const Config& config, ConnectOptions options) {
        auto connected = co_await connect(ctx, config, job, options);
        if (!connected) co_return fail(std::move(connected.error()));
        std::unique_ptr<Channel> channel = std::move(*connected);
        // The status is kept until the channel is closed, so a failed exchange closes it too.
        Status st = co_await exchange(ctx, *channel);
        channel->close();
        co_return st;
    }

    asio::awaitable<Status> exchange(Context ctx, Channel& channel) {
        if (auto st = co_await agree(channel); !st) co_return st;
        if (auto st = co_await writeReceipt(receipt::transferring, ""); !st) co_return st;
        if (transferring) transferring();
        const SaveState save = [this]() { return saveState(); };
        const ReportProgress report = [this](int64_t bytes) { return reportProgress(bytes); };
        for (const Item& it : job.Items) {
            // Checked between items, so a cancelled attempt starts no further one.
            if (auto err = ctx.err()) co_return fail(std::move(*err));
            // Set before the item moves, because receiveItem saves through the callback and
            // saveState tells the record which entry changed.
            current = it.ID;
            if (destination) {
                const Status moved = co_await receiveItem(channel, root, record.value(), save, report, job, it);
                if (!moved) co_return moved;
            } else {
                const Status moved = co_await sendItem(channel, root, it);
                if (!moved) co_return moved;
            }
            // Creates the entry if the record has none for this item. The digest stays, while the
            // part file's name goes, since nothing is left under it to resume or remove.
            itemState& entry = record.value().Items[it.ID];
            entry.Status = std::string(item::completed);
            entry.Partial.clear();
            // Record first, then receipt, so the phone is not shown an item as completed before
            // the state file says so.
            if (auto st = co_await saveState(); !st) co_return st;
            if (auto st = co_await writeReceipt(receipt::transferring, ""); !st) co_return st;
        }
        const std::string none;
        // The source sends "finished" and waits for no answer. The destination sets
        // SourceAcknowledged only when that message arrives.
        if (!destination) co_return co_await send(channel, "finished", none, none, 0, false);
        auto end = co_await receive(channel);
        if (!end) co_return fail(std::move(end.error()));
        if (end->Kind != "finished") co_return fail(errNeedsReview);
        record.value().SourceAcknowledged = true;
        co_return co_await saveState();
    }

    // Both code and text must match, because 1008 is WebSocket's general policy-violation code and
    // may close a socket for other reasons.
    static bool allowanceSpent(const Error& err) {
        const auto reason = net::closeReasonOf(err);
        return reason && reason->code == kAllowanceCloseCode && reason->reason == kAllowanceReason;
    }

    // The receipt that tells the phone how the attempt ended.
    asio::awaitable<void> end(const Error& err) {
        // Later checks override earlier ones: a job whose allowance is spent but which also has a
        // cancel file ends as "cancelled". An error that matches none of them leaves the job
        // waiting for a reconnect.
        std::string_view status = receipt::waiting;
        std::string_view text = receipt::reconnectText;
        if (is(err, errNeedsReview) || err.isPermissionDenied() || err.isNotFound()) {
            status = receipt::attention;
            text = errNeedsReview.text;
        }
        if (allowanceSpent(err)) {
            status = receipt::attention;
            text = receipt::allowanceText;
        }
        bool cancelled = false;
        co_await onBlockingPool([&] { cancelled = root.statNoFollow(file(names::cancelSuffix)).has_value(); });
        if (cancelled) {
            status = receipt::cancelled;
            text = receipt::cancelledRunningText;
        }
        (void)co_await writeReceipt(status, text);
    }
};

}  // namespace

// Covers the items alone, so the two job files may differ in role or device and still agree, while
// a changed size, path or item order gives another digest.
std::string planDigest(const Job& job) { return Sha256::hexOf(json::encode(job.Items)); }

asio::awaitable<Status> runJob(Context ctx, const Root& root, const Config& config, const Job& job,
                               ConnectOptions options, std::function<void()> transferring) {
    state progress;
    Status loaded;
    co_await onBlockingPool([&] {
        loaded = readJSON(root, workerFile(job.ID, names::stateSuffix), kStateLimit, progress);
    });
    if (!loaded) {
        // Only an absent state file means a fresh start. Any other read error stops here, so a
        // record that could not be read is not replaced by an empty one.
        if (!loaded.error().isNotFound()) co_return loaded;
        progress = state{};
    }
    Attempt attempt(root, job, std::move(progress));
    // Must be set before run, since exchange calls it right after the plan is agreed.
    attempt.transferring = std::move(transferring);
    if (auto st = co_await attempt.writeReceipt(receipt::waiting, ""); !st) co_return st;
    const Status result = co_await attempt.run(ctx, config, options);
    if (!result) {
        // A source whose every item the destination has saved, and which
        // then finds no destination to meet, is finished: the destination
        // ended after the source's "finished" (which this side, stopped
        // before its receipt, no longer knows it sent), or it ends on its
        // own after lingering (the worker loop). Waiting on would be for ever.
        if (!attempt.destination && attempt.record.allCompleted() && is(result.error(), errOtherAbsent)) {
            // Returns the outcome of this write instead of the connection error, so the caller
            // sees the job as succeeded.
            const Status written = co_await attempt.writeReceipt(receipt::completed, "");
            co_return written;
        }
        co_await attempt.end(result.error());
        co_return result;
    }
    const Status written = co_await attempt.writeReceipt(receipt::completed, "");
    co_return written;
}

}  // namespace fenn::transfers
