#include "transfers/worker.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "core/tasks.hpp"
#include "transfers/items.hpp"
#include "transfers/job.hpp"
#include "transfers/jobs.hpp"
#include "transfers/periodic.hpp"
#include "transfers/search/watcher.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

constexpr size_t kJobNameLength = 45;
constexpr int kLingerMisses = 3;

std::string inWorker(std::string_view id, std::string_view suffix) { return workerFile(id, suffix); }


// What a pass needs of a file, kept with what identifies the content it
// was taken from: a rewrite is a new file (another identity), and a change
// in place moves the change time, which no program can set back.
template <class Facts>
struct Known {
    FileStatus file;
    Facts facts;
};

bool sameContent(const FileStatus& a, const FileStatus& b) {
    return a.identity == b.identity && a.size == b.size && a.modifiedNanos == b.modifiedNanos &&
           a.changedNanos == b.changedNanos;
}

// The state as the loop acts on it. The items are read only where the
// loop writes the state or a cancellation receipt.
struct StateFacts {
    int64_t Attempt = 0;
    bool SourceAcknowledged = false;
};

// A job file as the loop acts on it: whether it may run, and its role.
struct JobFacts {
    bool runnable = false;
    std::string role;
};

struct Loop final : PassRunner {
    Loop(Context c, Config cfg, WorkerOptions o, Root r, WorkerCounters& n, asio::any_io_executor e)
        : ctx(std::move(c)), config(std::move(cfg)), options(std::move(o)), root(std::move(r)), counters(n),
          executor(std::move(e)), reports(std::make_shared<PassReports>(executor)), jobs(executor, "copy jobs") {}

    Context ctx;
    Config config;
    WorkerOptions options;
    Root root;
    WorkerCounters& counters;
    asio::any_io_executor executor;
    std::shared_ptr<PassReports> reports;
    TaskGroup jobs;
    Status failure;
    std::map<std::string, Context> running;
    std::map<std::string, steady_clock::time_point> nextStart;
    std::map<std::string, Known<StateFacts>> states;
    std::map<std::string, Known<JobFacts>> jobFiles;
    std::map<std::string, Known<Receipt>> receipts;

    // Destinations that hold every item but never heard the source's
    // "finished", whose attempts then found no source: after a few such
    // attempts over the linger time, the source is taken to have finished
    // (it has, when it stopped between sending "finished" and its receipt,
    // or ended on its own). The job tasks note such ends; the loop counts.
    struct Lingering {
        steady_clock::time_point since;
        int misses = 0;
    };
    std::map<std::string, Lingering> lingering;
    std::mutex absentMutex;
    std::set<std::string> endedAbsent;

    bool lingeredEnough(const std::string& id) const {
        const auto l = lingering.find(id);
        return l != lingering.end() && l->second.misses >= kLingerMisses &&
               steady_clock::now() - l->second.since >= options.completionLinger;
    }

    // A listed job, with whether the listing held its retry and cancel
    // files: a folder of many finished jobs then costs no lookups of
    // files that are not there.
    struct Entry {
        std::string id;
        Receipt receipt;
        bool retry = false;
        bool cancel = false;
    };

    // One job to start once the pass is done, with the receipt status it
    // had before.
    struct Start {
        Context jobCtx;
        Job job;
        std::string before;
    };

    // Jobs whose start the events were told of and whose end not yet: a
    // job that meets its peer again after a lost connection is not new.
    std::mutex announcedMutex;
    std::set<std::string> announced;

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

    // The whole state: a missing or unreadable file leaves the record as
    // it was read (attempt 0, not acknowledged, no items, for a missing one).
    state readState(const std::string& id) const {
        state s;
        (void)readJSON(root, inWorker(id, names::stateSuffix), kStateLimit, s);
        return s;
    }

    // What `decode` takes from the file `id` + `suffix`, decoded again only
    // when the file's content changed. `decode` gives the facts and whether
    // they may be kept; a file that cannot be opened or read gives none.
    // An unchanged file costs one status call: a folder of many finished
    // jobs would otherwise be read whole at every pass.
    template <class Facts, class Decode>
    Facts factsOf(std::map<std::string, Known<Facts>>& known, const std::string& id, std::string_view suffix,
                  int64_t limit, Decode decode) {
        const std::string name = inWorker(id, suffix);
        if (auto k = known.find(id); k != known.end()) {
            auto now = root.statNoFollow(name);
            if (now && sameContent(k->second.file, *now)) return k->second.facts;
            known.erase(k);
        }
        auto file = root.openRead(name);
        auto st = file ? file->status() : Result<FileStatus>(fail(std::move(file.error())));
        if (!st) return {};
        auto bytes = readAll(*file, *st, limit);
        if (!bytes) return {};
        auto [facts, keep] = decode(*bytes);
        if (keep) known[id] = Known<Facts>{*st, facts};
        return facts;
    }

    // The receipt as the pass reads it; `read` tells whether there was a
    // whole one. Only a final receipt is kept: a running attempt rewrites
    // its receipt many times a second, and a file system's coarse clock
    // could then give a rewrite the very identity, size and times of a
    // receipt kept before. Nothing but the loop rewrites a final one, and
    // the loop forgets what it kept whenever it writes a receipt or starts
    // an attempt.
    Receipt listedReceipt(const std::string& id, bool& read) {
        read = false;
        Receipt r = factsOf(receipts, id, names::receiptSuffix, kReceiptLimit, [&](const std::string& bytes) {
            Receipt decoded;
            read = json::decode(bytes, decoded).has_value();
            if (!read) decoded = Receipt{};
            const bool keep = read && decoded.isFinal();
            return std::pair{std::move(decoded), keep};
        });
        read = read || receipts.contains(id);
        return r;
    }

    // A state that decodes only in part keeps what was read, and is read
    // again at the next pass.
    StateFacts stateFacts(const std::string& id) {
        return factsOf(states, id, names::stateSuffix, kStateLimit, [](const std::string& bytes) {
            state s;
            const bool whole = json::decode(bytes, s).has_value();
            return std::pair{StateFacts{s.Attempt, s.SourceAcknowledged}, whole};
        });
    }

    // Whether the job file may run and its role; `job` gets the record
    // when it was decoded now.
    JobFacts jobFacts(const std::string& id, std::optional<Job>& job) {
        return factsOf(jobFiles, id, names::jobSuffix, kJobLimit, [&](const std::string& bytes) {
            Job decoded;
            const bool read = json::decode(bytes, decoded).has_value();
            JobFacts facts{read && decoded.ID == id && decoded.validate(config).has_value(), decoded.Role};
            if (facts.runnable) job = std::move(decoded);
            return std::pair{std::move(facts), true};
        });
    }

    // A job about to start: its record, exactly as the file holds it now.
    std::optional<Job> readJob(const std::string& id) const {
        Job j;
        if (!readJSON(root, inWorker(id, names::jobSuffix), kJobLimit, j) || j.ID != id || !j.validate(config))
            return std::nullopt;
        return j;
    }

    // The pass: everything but starting the tasks, which the caller does.
    // Runs on the blocking pool; the loop waits for it.
    Status look(std::vector<Start>& starts) {
        int transferring = 0;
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
        if (auto st = writeJSON(root, std::string(kWorkerDirectory) + "/" + std::string(names::capabilities), caps); !st)
            return st;

        auto listing = root.list(kWorkerDirectory);
        if (!listing) return fail(std::move(listing.error()));
        std::set<std::string_view> present;
        for (const DirEntry& e : *listing) present.insert(e.name);
        const auto listedFile = [&](const std::string& id, std::string_view suffix) {
            std::string name(id);
            name += suffix;
            return present.contains(name);
        };
        std::vector<Entry> entries;
        for (const DirEntry& e : *listing) {
            if (e.name.size() != kJobNameLength || !e.name.ends_with(names::jobSuffix)) continue;
            std::string id = e.name.substr(0, 36);
            if (!isDeviceID(id)) continue;
            bool read = false;
            Receipt r = listedReceipt(id, read);
            const bool retry = listedFile(id, names::retrySuffix), cancel = listedFile(id, names::cancelSuffix);
            entries.push_back(Entry{std::move(id), std::move(r), retry, cancel});
        }
        // The same order on every computer, whatever order a directory
        // lists its names in: two computers given the same jobs then run
        // the same ones first, and never wait for a peer busy elsewhere.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
        std::set<std::string_view> listed;
        for (const Entry& e : entries) listed.insert(e.id);
        std::erase_if(states, [&](const auto& known) { return !listed.contains(known.first); });
        std::erase_if(jobFiles, [&](const auto& known) { return !listed.contains(known.first); });
        std::erase_if(receipts, [&](const auto& known) { return !listed.contains(known.first); });
        std::erase_if(lingering, [&](const auto& l) { return !listed.contains(l.first); });
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.receipt.Status != receipt::completed && b.receipt.Status == receipt::completed;
        });
        for (Entry& entry : entries) {
            Status st = running.contains(entry.id) ? runningJob(entry) : idleJob(entry, starts);
            if (!st) return st;
        }
        return {};
    }

    Status runningJob(const Entry& entry) {
        const Context& jobCtx = running.at(entry.id);
        if (auto retry = entry.retry ? readRetry(entry.id) : std::nullopt) {
            state s;
            if (readJSON(root, inWorker(entry.id, names::stateSuffix), kStateLimit, s) && s.Attempt < retry->Attempt)
                jobCtx.cancel();
        }
        if (entry.cancel) jobCtx.cancel();
        return {};
    }

    Status idleJob(Entry& entry, std::vector<Start>& starts) {
        const std::string& id = entry.id;
        Receipt& r = entry.receipt;
        StateFacts s = stateFacts(id);

        if (auto retry = entry.retry ? readRetry(id) : std::nullopt) {
            if (s.Attempt < retry->Attempt && r.Status != receipt::completed) {
                state changed = readState(id);
                changed.Attempt = retry->Attempt;
                s = StateFacts{changed.Attempt, changed.SourceAcknowledged};
                if (auto st = writeJSON(root, inWorker(id, names::stateSuffix), changed); !st) return st;
                (void)root.remove(inWorker(id, names::cancelSuffix));
                entry.cancel = false;
                r.Status = std::string(receipt::waiting);
                r.Error.clear();
                r.Attempt = retry->Attempt;
                receipts.erase(id);
                states.erase(id);
                if (auto st = writeJSON(root, inWorker(id, names::receiptSuffix), r); !st) return st;
                nextStart.erase(id);
            }
            (void)root.remove(inWorker(id, names::retrySuffix));
        }

        if (r.Status == receipt::attention || r.Status == receipt::cancelled) return {};
        if (r.Status == receipt::completed && s.SourceAcknowledged) return {};
        if (r.Status == receipt::completed && lingeredEnough(id)) {
            state whole = readState(id);
            whole.SourceAcknowledged = true;
            states.erase(id);
            if (writeJSON(root, inWorker(id, names::stateSuffix), whole)) lingering.erase(id);
            return {};
        }
        if (running.size() >= kMaxRunningJobs) return {};
        if (auto due = nextStart.find(id); due != nextStart.end() && steady_clock::now() < due->second) return {};

        std::optional<Job> job;
        const JobFacts facts = jobFacts(id, job);
        if (!facts.runnable) return {};
        if (r.Status == receipt::completed && (facts.role == kRoleSource || !running.empty())) return {};

        if (!entry.cancel) {
            if (!job) job = readJob(id);
            if (!job) return {};
            Context jobCtx = ctx.child();
            receipts.erase(id);
            states.erase(id);
            running.emplace(id, jobCtx);
            nextStart[id] = steady_clock::now() + options.restartSpacing;
            starts.push_back({std::move(jobCtx), std::move(*job), r.Status});
            return {};
        }
        state whole = readState(id);
        if (r.Status == receipt::completed) {
            whole.SourceAcknowledged = true;
            states.erase(id);
            (void)writeJSON(root, inWorker(id, names::stateSuffix), whole);
            return {};
        }
        if (!job) job = readJob(id);
        if (!job) return {};
        removeReceivingParts(root, *job, whole);
        const Receipt cancelled = summary(whole, receipt::cancelled, receipt::cancelledText, *job);
        receipts.erase(id);
        return writeJSON(root, inWorker(id, names::receiptSuffix), cancelled);
    }

    asio::awaitable<void> jobTask(Context jobCtx, Job job, std::string before) {
        std::function<void()> transferring;
        if (options.events) {
            transferring = [this, &job] {
                bool fresh = false;
                {
                    std::lock_guard lock(announcedMutex);
                    fresh = announced.insert(job.ID).second;
                }
                if (fresh) options.events->copyStarted(job);
            };
        }
        // Two plain statements: g++ 12 miscompiles a co_await in each arm
        // of a conditional expression (the result is destroyed twice).
        Status st;
        if (options.attempt) {
            Status ran = co_await options.attempt(jobCtx, job);
            st = std::move(ran);
        } else {
            Status ran = co_await runJob(jobCtx, root, config, job, options.connect, std::move(transferring));
            st = std::move(ran);
        }
        if (options.events) co_await reportEnd(job, before);
        if (!st && !config.Home.empty())
            std::fprintf(stderr, "Fixture worker %s: %s\n", job.Role.c_str(), st.error().text().c_str());
        if (!st && job.Role == kRoleDestination && is(st.error(), errOtherAbsent)) {
            std::lock_guard lock(absentMutex);
            endedAbsent.insert(job.ID);
        }
        reports->post(job.ID);
        jobCtx.cancel();
    }

    // Tells the events how an attempt left the job, when that is an end
    // the job did not have before: a destination that meets its source
    // again only to confirm says nothing new.
    asio::awaitable<void> reportEnd(const Job& job, const std::string& before) {
        bool read = false;
        Receipt r;
        co_await onBlockingPool([&] { r = readReceipt(job.ID, read); });
        if (!read || !r.isFinal()) co_return;
        {
            std::lock_guard lock(announcedMutex);
            announced.erase(job.ID);
        }
        if (r.Status != before) options.events->copyEnded(job, r);
    }

    asio::awaitable<bool> pass(std::vector<std::string> ended) override {
        for (const std::string& id : ended) {
            running.erase(id);
            bool absent = false;
            {
                std::lock_guard lock(absentMutex);
                absent = endedAbsent.erase(id) > 0;
            }
            if (!absent) {
                lingering.erase(id);
                continue;
            }
            Lingering& l = lingering[id];
            if (l.misses++ == 0) l.since = steady_clock::now();
        }
        std::vector<Start> starts;
        Status st;
        co_await onBlockingPool([&] { st = look(starts); });
        // Each attempt on a strand of its own, which its channel then
        // shares: its reads and writes need no hop between strands.
        for (Start& s : starts)
            jobs.spawn(asio::make_strand(executor), jobTask(s.jobCtx, std::move(s.job), std::move(s.before)));
        if (!st) {
            failure = std::move(st);
            co_return false;
        }
        co_return true;
    }
};

// Rings the loop when a job file without a receipt appears, so that a job
// written while a slot is free starts now rather than at the next tick (a
// copy of many jobs writes each next one as another ends). The watcher only
// says that something changed; the names tell whether a new job came,
// which the worker's own writes of states and receipts never make. Looks
// at most every 50 ms however busy the folder is.
asio::awaitable<void> ringOnNewJobs(Context ctx, const Root& root, std::shared_ptr<PassReports> reports) {
    const auto strand = co_await asio::this_coro::executor;
    auto made = DirectoryWatcher::create(strand);
    auto home = directoryPath(root);
    if (!made || !home) co_return;  // the ticks still find every job
    std::shared_ptr<DirectoryWatcher> watcher = std::move(*made);
    if (!watcher->add(*home + "/" + std::string(kWorkerDirectory))) co_return;
    const auto closing = ctx.onCancel([watcher, strand] { asio::post(strand, [watcher] { watcher->close(); }); });
    // What each job file was when it rang: a file still being written in
    // place rings again as it grows, so its last form is looked at too.
    std::map<std::string, std::pair<int64_t, int64_t>> rung;
    // A watcher error (an overflowed queue) is a change like any other.
    while (co_await watcher->next() != DirectoryWatcher::Event::Closed) {
        bool fresh = false;
        co_await onBlockingPool([&] {
            auto listing = root.list(kWorkerDirectory);
            if (!listing) return;
            std::set<std::string> names;
            for (const DirEntry& e : *listing) names.insert(e.name);
            std::map<std::string, std::pair<int64_t, int64_t>> now;
            for (const std::string& name : names) {
                if (name.size() != kJobNameLength || !name.ends_with(names::jobSuffix)) continue;
                std::string id = name.substr(0, 36);
                if (names.contains(id + std::string(names::receiptSuffix))) continue;
                auto st = root.statNoFollow(std::string(kWorkerDirectory) + "/" + name);
                if (!st) continue;
                const std::pair<int64_t, int64_t> form{st->size, st->changedNanos};
                const auto before = rung.find(id);
                if (before == rung.end() || before->second != form) fresh = true;
                now.emplace(std::move(id), form);
            }
            // Only jobs still without a receipt are kept, so the map stays
            // as small as what waits to start.
            rung = std::move(now);
        });
        if (fresh) reports->askForPass();
        if (!co_await sleepFor(ctx, std::chrono::milliseconds(50))) break;
    }
    watcher->close();
}

}  // namespace

asio::awaitable<Status> Run(Context ctx, Config config, WorkerOptions options) {
    if (!isDeviceID(config.DeviceID) || !isToken(config.HostToken)) co_return fail(errNeedsReview);
    Result<Root> root = fail(errNeedsReview);
    co_await onBlockingPool([&] { root = setUpDirectories(config); });
    if (!root) co_return fail(std::move(root.error()));
    auto lock = lockWorker(*root);
    if (!lock) co_return fail(std::move(lock.error()));

    WorkerCounters own;
    WorkerCounters& counters = options.counters ? *options.counters : own;
    auto executor = co_await asio::this_coro::executor;
    const Context services = ctx.child();
    Loop loop(ctx, config, std::move(options), std::move(*root), counters, executor);
    // The download and search services start here, beside the loop, on
    // `services`, each on a strand of its own, which the search watcher's
    // event task and the download attempts share.
    TaskGroup searchTask(executor, "search service");
    searchTask.spawn(asio::make_strand(executor), runSearch(services, loop.root, config, &counters.busy,
                                                            loop.options.search, loop.options.events));
    TaskGroup downloadTask(executor, "download service");
    downloadTask.spawn(asio::make_strand(executor), runDownloads(services, loop.root, config, &counters.downloads,
                                                                 loop.options.downloadClient, loop.options.events));

    TaskGroup ringer(executor, "job watcher");
    ringer.spawn(asio::make_strand(executor), ringOnNewJobs(services, loop.root, loop.reports));

    co_await runPasses(ctx, PassSchedule{loop.options.tick, true}, *loop.reports, loop);
    Status result = std::move(loop.failure);

    for (auto& [id, jobCtx] : loop.running) jobCtx.cancel();
    co_await loop.jobs.wait();
    co_await onBlockingPool(
        [&] { (void)loop.root.remove(std::string(kWorkerDirectory) + "/" + std::string(names::capabilities)); });
    services.cancel();
    co_await ringer.wait();
    co_await searchTask.wait();
    co_await downloadTask.wait();
    (void)lock->close();
    (void)loop.root.close();
    co_return result;
}

}  // namespace fenn::transfers
