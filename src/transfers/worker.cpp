/*
 * Run checks the configuration, takes the worker lock, starts the search and download services and
 * then drives Loop until cancellation or a failed pass. Each turn of the loop runs one pass on the
 * blocking pool, which reads the jobs' files, applies the requests found there and fills a list of
 * starts. The loop then spawns those tasks and sleeps until the tick, a finished job or
 * cancellation. The maps in Loop need no lock, because the loop waits for the pass before it
 * touches them. Shutdown ends the jobs first, then the services, and closes the lock and the root
 * last.
 */
#include "transfers/worker.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "core/tasks.hpp"
#include "transfers/job.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// 36 characters of id leave nine for the suffix (36 + 9 = 45).
constexpr size_t kJobNameLength = 45;

std::string inWorker(std::string_view id, std::string_view suffix) { return workerFile(id, suffix); }

bool exists(const Root& root, const std::string& name) { return root.statNoFollow(name).has_value(); }

// The job tasks run as members of this object, so it must outlive them: Run waits for the whole
// group before it returns.
struct Loop {
    Context ctx;
    Config config;
    WorkerOptions options;
    Root root;
    WorkerCounters& counters;
    // An entry stays until the loop has taken that task's report, so a cancelled job keeps its
    // place, and cannot be started a second time, while it winds down.
    std::map<std::string, Context> running;
    // Counted from a job's start, not its end. With the default spacing of 3 s, a job started at
    // 10.0 s that fails at 10.2 s is left alone until 13.0 s.
    std::map<std::string, steady_clock::time_point> nextStart;

    struct Entry {
        std::string id;
        Receipt receipt;
        bool receiptRead = false;
    };

    // One job to start once the pass is done.
    struct Start {
        Context jobCtx;
        Job job;
    };

    // `read` tells a real receipt from a missing or undecodable one. The reset drops fields that a
    // failed decode had already filled.
    Receipt readReceipt(const std::string& id, bool& read) const {
        Receipt r;
        read = readJSON(root, inWorker(id, names::receiptSuffix), kReceiptLimit, r).has_value();
        if (!read) r = Receipt{};
        return r;
    }

    // An unreadable request counts as none: it is neither applied nor removed.
    std::optional<retryRecord> readRetry(const std::string& id) const {
        retryRecord retry;
        if (!readJSON(root, inWorker(id, names::retrySuffix), kRetryLimit, retry)) return std::nullopt;
        return retry;
    }

    // A state file as last decoded, with what identifies that content: a
    // pass reads every idle job's state file, and those of finished jobs
    // (up to 8 MiB each) never change. A rewrite is a new file (another
    // identity); a change in place moves the change time.
    struct CachedState {
        FileStatus file;
        std::shared_ptr<const state> value;
    };
    std::map<std::string, CachedState> states;

    static bool sameContent(const FileStatus& a, const FileStatus& b) {
        return a.identity == b.identity && a.size == b.size && a.modifiedNanos == b.modifiedNanos &&
               a.changedNanos == b.changedNanos;
    }

    // A missing or unreadable state file leaves the record as it was read
    // (attempt 0, not acknowledged, no items, for a missing one). Shared,
    // not copied: a finished job's record may hold 10,000 items.
    std::shared_ptr<const state> readState(const std::string& id) {
        // Status and bytes come from the same open handle, so the identity kept in the cache
        // belongs to the content decoded, even if the name goes to a new file meanwhile.
        auto file = root.openRead(inWorker(id, names::stateSuffix));
        auto st = file ? file->status() : Result<FileStatus>(fail(std::move(file.error())));
        if (!st) {
            states.erase(id);
            return std::make_shared<const state>();
        }
        if (auto cached = states.find(id); cached != states.end() && sameContent(cached->second.file, *st))
            return cached->second.value;
        states.erase(id);
        auto s = std::make_shared<state>();
        auto bytes = readAll(*file, *st, kStateLimit);
        // After a failed decode nothing is cached, so the next pass reads the file again.
        if (bytes && json::decode(*bytes, *s)) states[id] = CachedState{*st, s};
        return s;
    }

    // The pass: everything but starting the tasks, which the caller does.
    // Runs on the blocking pool; the loop waits for it.
    Status pass(std::vector<Start>& starts) {
        int transferring = 0;
        // A running job counts only while its receipt says transferring. Two downloads and three
        // running jobs, one of them transferring, make busy 2 + 1 = 3.
        for (const auto& [id, jobCtx] : running) {
            bool read = false;
            const Receipt r = readReceipt(id, read);
            if (read && r.Status == receipt::transferring) ++transferring;
        }
        const int32_t busy = counters.downloads.load() + transferring;
        counters.busy.store(busy);

        capabilities caps;
        caps.DeviceID = config.DeviceID;
        caps.Service = config.Service;
        caps.Transferring = busy;
        caps.UpdatedAt = nowMillis();
        // Written on every pass, so UpdatedAt moves on even without jobs. A failed write ends the
        // pass and with it the worker.
        if (auto st = writeJSON(root, std::string(kWorkerDirectory) + "/" + std::string(names::capabilities), caps); !st)
            return st;

        auto listing = root.list(kWorkerDirectory);
        if (!listing) return fail(std::move(listing.error()));
        std::vector<Entry> entries;
        for (const DirEntry& e : *listing) {
            if (e.name.size() != kJobNameLength || !e.name.ends_with(names::jobSuffix)) continue;
            std::string id = e.name.substr(0, 36);
            if (!isDeviceID(id)) continue;
            Entry entry{std::move(id), {}, false};
            entry.receipt = readReceipt(entry.id, entry.receiptRead);
            entries.push_back(std::move(entry));
        }
        // The views point into `entries`, so this runs after the vector has stopped growing and
        // before the sort moves its strings.
        std::set<std::string_view> listed;
        for (const Entry& e : entries) listed.insert(e.id);
        std::erase_if(states, [&](const auto& cached) { return !listed.contains(cached.first); });
        // Unfinished jobs take the free places first. idleJob restarts a completed job only when
        // `running` is empty, and that test means something only after the others have had their
        // turn.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.receipt.Status != receipt::completed && b.receipt.Status == receipt::completed;
        });
        for (Entry& entry : entries) {
            Status st = running.contains(entry.id) ? runningJob(entry) : idleJob(entry, starts);
            if (!st) return st;
        }
        return {};
    }

    // Only signals the task; the request files stay. Once the task has reported, idleJob finds
    // them and applies the retry or writes the cancelled receipt. With state attempt 1, a retry
    // for attempt 2 stops the task, while one for attempt 1 is old and does not.
    Status runningJob(const Entry& entry) {
        const Context& jobCtx = running.at(entry.id);
        if (auto retry = readRetry(entry.id)) {
            state s;
            if (readJSON(root, inWorker(entry.id, names::stateSuffix), kStateLimit, s) && s.Attempt < retry->Attempt)
                jobCtx.cancel();
        }
        if (exists(root, inWorker(entry.id, names::cancelSuffix))) jobCtx.cancel();
        return {};
    }

    // Applies a waiting retry, then passes over jobs that are settled, not yet due or without a
    // free place, and at last either queues the job or carries out its cancel request. An error
    // return ends the worker, so a bad job file is skipped instead.
    Status idleJob(Entry& entry, std::vector<Start>& starts) {
        const std::string& id = entry.id;
        Receipt& r = entry.receipt;
        std::shared_ptr<const state> read = readState(id);
        const state* s = read.get();
        state changed;  // a copy, made only where the loop writes the state

        if (auto retry = readRetry(id)) {
            if (s->Attempt < retry->Attempt && r.Status != receipt::completed) {
                // The record from readState is shared with the cache and const, so the new attempt
                // number goes into a copy.
                changed = *s;
                changed.Attempt = retry->Attempt;
                s = &changed;
                if (auto st = writeJSON(root, inWorker(id, names::stateSuffix), changed); !st) return st;
                (void)root.remove(inWorker(id, names::cancelSuffix));
                // Leaving attention or cancelled gets the job past the check below. The old cancel
                // request is removed above for the same reason, and erasing the start time lets
                // the retry begin in this very pass.
                r.Status = std::string(receipt::waiting);
                r.Error.clear();
                r.Attempt = retry->Attempt;
                if (auto st = writeJSON(root, inWorker(id, names::receiptSuffix), r); !st) return st;
                nextStart.erase(id);
            }
            (void)root.remove(inWorker(id, names::retrySuffix));
        }

        if (r.Status == receipt::attention || r.Status == receipt::cancelled) return {};
        if (r.Status == receipt::completed && s->SourceAcknowledged) return {};
        // Includes jobs queued earlier in this pass, which enter `running` at once.
        if (running.size() >= kMaxRunningJobs) return {};
        if (auto due = nextStart.find(id); due != nextStart.end() && steady_clock::now() < due->second) return {};

        Job job;
        // The id inside must match the file name, because the maps and the job's other files are
        // keyed by it.
        if (!readJSON(root, inWorker(id, names::jobSuffix), kJobLimit, job) || job.ID != id || !job.validate(config))
            return {};
        // A completed job gets this far only without its acknowledgement. The source does not run
        // again for it; the other side does, once nothing else is running.
        if (r.Status == receipt::completed && (job.Role == kRoleSource || !running.empty())) return {};

        if (!exists(root, inWorker(id, names::cancelSuffix))) {
            Context jobCtx = ctx.child();
            running.emplace(id, jobCtx);
            nextStart[id] = steady_clock::now() + options.restartSpacing;
            starts.push_back({std::move(jobCtx), std::move(job)});
            return {};
        }
        if (r.Status == receipt::completed) {
            // The receipt of a completed job stays as it is. Marking the state acknowledged makes
            // later passes return early.
            changed = *s;
            changed.SourceAcknowledged = true;
            (void)writeJSON(root, inWorker(id, names::stateSuffix), changed);
            return {};
        }
        const Receipt cancelled = summary(*s, receipt::cancelled, receipt::cancelledText, job);
        return writeJSON(root, inWorker(id, names::receiptSuffix), cancelled);
    }

    // The report frees the job's place in `running`. It is skipped once the worker is cancelled,
    // since the loop then no longer receives.
    asio::awaitable<void> jobTask(Context jobCtx, Job job, std::shared_ptr<Finished> finished) {
        const Status st = co_await runJob(jobCtx, root, config, job, options.connect);
        if (!st && !config.Home.empty())
            std::fprintf(stderr, "Fixture worker %s: %s\n", job.Role.c_str(), st.error().text().c_str());
        // Room for eight, and at most four tasks report at once.
        if (!ctx.cancelled()) finished->try_send(boost::system::error_code(), job.ID);
        jobCtx.cancel();
    }

    asio::awaitable<Status> loop(TaskGroup& jobs, std::shared_ptr<Finished> finished) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer ticker(executor);
        auto nextTick = steady_clock::now();
        for (;;) {
            std::vector<Start> starts;
            Status st;
            co_await onBlockingPool([&] { st = pass(starts); });
            // Each attempt on a strand of its own, which its channel then
            // shares: its reads and writes need no hop between strands.
            for (Start& s : starts)
                jobs.spawn(asio::make_strand(executor), jobTask(s.jobCtx, std::move(s.job), finished));
            // Checked after the spawns, so jobs queued before the failure still become tasks,
            // which Run then cancels and waits for.
            if (!st) co_return st;

            nextTick += options.tick;
            // Missed ticks are dropped, not made up: with a 1 s tick, a pass that ends 2.5 s after
            // the start moves the next tick from 1 s to 2.5 s.
            if (nextTick < steady_clock::now()) nextTick = steady_clock::now();
            ticker.expires_at(nextTick);
            // The first to finish cancels the other two. Index 1 is a job's report; after a plain
            // tick there is nothing to erase.
            auto woke = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                  finished->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  cancelledWait(ctx));
            if (ctx.cancelled()) co_return Status{};
            if (woke.index() == 1) {
                auto& [ec, id] = std::get<1>(woke);
                if (!ec) {
                    running.erase(id);
                    // Another report may be waiting; take them all before
                    // the pass.
                    std::string more;
                    while (finished->try_receive([&](boost::system::error_code, std::string next) { more = next; }))
                        running.erase(more);
                }
            }
        }
    }
};

}  // namespace

asio::awaitable<Status> Run(Context ctx, Config config, WorkerOptions options) {
    if (!isDeviceID(config.DeviceID) || !isToken(config.HostToken)) co_return fail(errNeedsReview);
    Result<Root> root = fail(errNeedsReview);
    co_await onBlockingPool([&] { root = setUpDirectories(config); });
    if (!root) co_return fail(std::move(root.error()));
    // Held until the jobs and services have stopped, so it covers all their work in the directory.
    auto lock = lockWorker(*root);
    if (!lock) co_return fail(std::move(lock.error()));

    WorkerCounters own;
    WorkerCounters& counters = options.counters ? *options.counters : own;
    auto executor = co_await asio::this_coro::executor;
    // A child, so it ends with `ctx` but can also be cancelled alone when the loop stops on an
    // error.
    const Context services = ctx.child();
    // The initialisers follow the order in which Loop declares its members; the last three are the
    // empty maps.
    Loop loop{ctx, config, options, std::move(*root), counters, {}, {}, {}};
    // The download and search services start here, beside the loop, on
    // `services`, each on a strand of its own, which the search watcher's
    // event task and the download attempts share.
    TaskGroup searchTask(executor);
    searchTask.spawn(asio::make_strand(executor), runSearch(services, loop.root, config, &counters.busy, options.search));
    TaskGroup downloadTask(executor);
    downloadTask.spawn(asio::make_strand(executor),
                       runDownloads(services, loop.root, config, &counters.downloads, options.downloadClient));

    auto finished = std::make_shared<Finished>(executor, 8);
    TaskGroup jobs(executor);
    Status result = co_await loop.loop(jobs, finished);

    // After a failed pass `ctx` is still live, so each job has to be cancelled here or the wait
    // below might not end.
    for (auto& [id, jobCtx] : loop.running) jobCtx.cancel();
    co_await jobs.wait();
    co_await onBlockingPool(
        [&] { (void)loop.root.remove(std::string(kWorkerDirectory) + "/" + std::string(names::capabilities)); });
    // The services use loop.root and the counters, so they must be finished before the root is
    // closed and this frame goes.
    services.cancel();
    co_await searchTask.wait();
    co_await downloadTask.wait();
    (void)lock->close();
    (void)loop.root.close();
    co_return result;
}

}  // namespace fenn::transfers
