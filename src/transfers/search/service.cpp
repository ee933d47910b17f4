/*
 * Serves the searches that request files in the worker directory ask for, one tick at a time. A
 * tick reads the requests, looks up the allowed peers when that is due, ends and takes on scopes,
 * rescans their folders when due, and then publishes feeds and deletes old pages. File work runs
 * on the blocking pool while the tick waits for it, so scopes and peers need no lock. The
 * directory watcher only sets an atomic flag that brings the next rescan forward.
 */
#include "transfers/search/service.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "core/tasks.hpp"
#include "remote/client.hpp"
#include "transfers/events.hpp"
#include "transfers/peers.hpp"
#include "transfers/periodic.hpp"
#include "transfers/search/publish.hpp"
#include "transfers/search/request.hpp"
#include "transfers/search/watcher.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// The suffix ".search.json" takes 12 of the 48 characters, which leaves 36 for the ID. Names of
// another length are not opened as requests.
constexpr size_t kRequestNameLength = 48;
constexpr std::chrono::seconds kPeerTimeout{5};

std::string requestFile(std::string_view id) { return workerFile(id, searchName(".json")); }

// Compares what decides the content of a listing and who receives it. RequestID, Cursor and
// ExpiresAt are left out on purpose: a phone may renew or repeat its ask without losing the scope
// and its listing.
bool sameScope(const searchRequest& a, const searchRequest& b) {
    return a.Path == b.Path && a.IncludeHidden == b.IncludeHidden && a.PeerID == b.PeerID;
}

// State of the running service, touched by the tick and by the pool jobs the tick waits for, one
// at a time. Only `dirty` is also written from outside a tick, by the watcher's task, and is
// therefore atomic. `home` and the raw pointers are borrowed and must outlive the service.
struct SearchService final : PassRunner {
    SearchService(Context c, const Root& h, Config cfg, const std::atomic<int32_t>* b, SearchOptions o,
                  asio::any_io_executor e, WorkerEvents* ev)
        : ctx(std::move(c)), home(h), config(std::move(cfg)), busy(b), options(o), executor(std::move(e)), events(ev) {}

    Context ctx;
    const Root& home;
    Config config;
    const std::atomic<int32_t>* busy;
    SearchOptions options;
    asio::any_io_executor executor;
    WorkerEvents* events;

    std::map<std::string, searchScope> scopes;
    // The answer of the latest lookup, empty after a failed one: an unknown peer list serves
    // nobody.
    std::set<std::string> peers;
    std::optional<steady_clock::time_point> lastLookup;  // none: long ago
    std::optional<steady_clock::time_point> lastRescan;
    std::atomic<bool> dirty{true};

    std::unique_ptr<DirectoryWatcher> watcher;
    std::string homePath;
    std::set<std::string> watchSet;
    // Sum of entries + 1 over the watched directories, so that an empty directory still weighs 1.
    // Kept in step with `watchSet`.
    size_t watchWeight = 0;

    bool busyNow() const { return busy != nullptr && busy->load() > 0; }

    bool lookupDue(steady_clock::time_point now) const {
        return !lastLookup || now - *lastLookup >= options.peerInterval;
    }

    // Step 1 and 2 of a tick: the worker directory's names and the requests
    // that may be served. False when the directory cannot be listed.
    bool readRequests(int64_t nowMs, std::vector<std::string>& names, std::vector<searchRequest>& taken) const {
        auto listing = home.list(kWorkerDirectory);
        if (!listing) return false;
        const std::string suffix = searchName(".json");
        for (DirEntry& e : *listing) {
            // The count limits only how many requests are taken. Names beyond it are still
            // gathered below, because the ageing of page files works from the same list.
            if (e.name.size() == kRequestNameLength && e.name.ends_with(suffix) &&
                taken.size() < kSearchRequestsPerTick) {
                searchRequest request;
                if (readJSON(home, workerFile(e.name, ""), kSearchRequestLimit, request) &&
                    request.valid(config, nowMs) && e.name == request.ID + suffix)
                    taken.push_back(std::move(request));
            }
            names.push_back(std::move(e.name));
        }
        return true;
    }

    // Failed removals are ignored. A page left behind here is found again by its suffix in
    // publishAndAge and deleted once it is old enough.
    void forget(const searchScope& scope) const {
        for (const auto* list : {&scope.pages, &scope.previousPages}) {
            for (const std::string& page : *list) (void)home.remove(workerFile(page, ""));
        }
        (void)home.remove(searchFeedFile(scope.request.ID));
    }

    // Steps 4 and 5: ends the scopes the phone no longer asks for and takes
    // on new ones. True if the set of scopes changed.
    bool dropAndTake(std::vector<searchRequest>& taken) {
        // The map points into `taken`, so its last use has to come before the sort below, which
        // moves the requests to other places.
        std::map<std::string_view, const searchRequest*> byID;
        for (const searchRequest& r : taken) byID.emplace(r.ID, &r);
        bool changed = false;
        for (auto it = scopes.begin(); it != scopes.end();) {
            auto found = byID.find(it->first);
            const searchRequest* r = found == byID.end() ? nullptr : found->second;
            // A scope also ends when its peer has left `peers`, so a failed lookup, which empties
            // the set, ends all scopes. One whose path, peer or hidden flag changed is erased here
            // and taken on afresh below, in the same call, without its old listing.
            if (r == nullptr || !r->Enabled || !peers.contains(r->PeerID) || !sameScope(*r, it->second.request)) {
                forget(it->second);
                it = scopes.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        // When there are more requests than free places, the lowest IDs get them, whatever order
        // the directory was listed in.
        std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
        for (const searchRequest& r : taken) {
            if (!r.Enabled || !peers.contains(r.PeerID)) continue;
            auto it = scopes.find(r.ID);
            if (it == scopes.end() && scopes.size() < kMaxSearchScopes) {
                it = scopes.emplace(r.ID, searchScope{}).first;
                changed = true;
                if (events) events->searchStarted(r);
            }
            if (it != scopes.end()) {
                // Brings in the new RequestID and Cursor. A RequestID that differs from `served`
                // is what makes publishAndAge write a feed.
                it->second.request = r;
                continue;
            }
            // No place is free: the phone is told "limited" directly, with no cursor or pages. No
            // scope remembers this answer, so it is written again at each tick while the request
            // stays without a place.
            searchFeed f;
            f.ID = r.ID;
            f.RequestID = r.RequestID;
            f.Path = r.Path;
            f.Base = r.Cursor;
            f.Status = std::string(feed::limited);
            f.CheckedAt = 0;
            (void)writeJSON(home, searchFeedFile(r.ID), f);
        }
        return changed;
    }

    void unwatchAll() {
        if (watcher) {
            for (const std::string& path : watchSet) watcher->remove(path);
        }
        watchSet.clear();
        watchWeight = 0;
    }

    // Watches small directories, those met first in each scan before the
    // rest: the top of a folder is where a phone looks.
    void watchDirectory(std::string_view homeRelative, size_t entries) {
        if (!watcher || watchWeight + entries + 1 > kMaxWatchWeight || watchSet.size() >= kMaxWatchedDirectories)
            return;
        std::string full = homePath;
        full += '/';
        full += homeRelative;
        // Folders of two searches may overlap; a directory both scans meet is watched and weighed
        // once. One the watcher refuses adds no weight, and the periodic rescan still covers it.
        if (watchSet.contains(full) || !watcher->add(full)) return;
        watchSet.insert(std::move(full));
        watchWeight += entries + 1;
    }

    // Runs on the blocking pool thread of a scan, which the service's own
    // task is waiting for: the peer lookup is sent to the service's
    // executor and waited for here.
    Status checkScope(const Context& scanCtx, const searchScope& scope) {
        if (busyNow()) return fail(errCancelled);
        searchRequest again;
        if (!readJSON(home, requestFile(scope.request.ID), kSearchRequestLimit, again) ||
            !again.valid(config, nowMillis()) || !again.Enabled || !sameScope(again, scope.request))
            return fail(errCancelled);
        if (const auto now = steady_clock::now(); lookupDue(now)) {
            std::optional<std::set<std::string>> found;
            try {
                auto lookup = asio::co_spawn(executor, searchPeers(scanCtx, config), asio::use_future);
                if (auto got = lookup.get()) found = std::move(*got);
            } catch (...) {
                // A lookup that could not finish counts as a failed one.
            }
            peers = found ? std::move(*found) : std::set<std::string>{};
            // Set after a failed lookup too, so the next attempt waits for `peerInterval` instead
            // of following at the next check.
            lastLookup = now;
        }
        if (!peers.contains(scope.request.PeerID)) return fail(errCancelled);
        return {};
    }

    asio::awaitable<void> rescan() {
        // Cleared before the first folder is read: a change reported during the scans sets it
        // again and leads to another rescan. Clearing it afterwards would lose that change.
        dirty.store(false);
        unwatchAll();
        // Entries and bytes alike: what all current listings hold stays
        // within budget, and a search may use what the others leave free.
        int64_t budget = static_cast<int64_t>(kSearchEntryBudget);
        int64_t byteBudget = static_cast<int64_t>(options.byteBudget);
        for (const auto& [id, scope] : scopes) {
            if (!scope.current) continue;
            budget -= static_cast<int64_t>(scope.current->size());
            byteBudget -= static_cast<int64_t>(searchListingCost(*scope.current));
        }
        for (auto& [id, scope] : scopes) {
            const int64_t had = scope.current ? static_cast<int64_t>(scope.current->size()) : 0;
            const int64_t hadBytes = scope.current ? static_cast<int64_t>(searchListingCost(*scope.current)) : 0;
            // A search gets back its own share on top of what is free. With a budget of 1000 and
            // listings of 300 and 200, 500 are free and the first may grow to 800; if it comes
            // back with 400, 400 are free and the second may reach 600. The clamp to 0 keeps a
            // negative value from turning into a huge size_t.
            const size_t limit = static_cast<size_t>(std::max<int64_t>(0, budget + had));
            const size_t byteLimit = static_cast<size_t>(std::max<int64_t>(0, byteBudget + hadBytes));
            const Context scanCtx = withTimeout(ctx, executor, options.scanDeadline);
            const searchScope& bound = scope;
            const ScanDirectoryCallback onDirectory = [this](std::string_view path, size_t n) {
                watchDirectory(path, n);
            };
            const ScanCheckCallback check = [this, &scanCtx, &bound] { return checkScope(scanCtx, bound); };
            std::optional<Result<searchListing>> scanned;
            co_await onBlockingPool([&] {
                scanned.emplace(scanSearchLimit(scanCtx, home, onDirectory, limit, check, scope.request, byteLimit));
            });
            scanCtx.cancel();
            Result<searchListing>& result = *scanned;
            if (result) {
                // The result must be measured here, before it is moved into the scope. A failed
                // scan skips this, since the old listing stays and goes on using its share.
                budget += had - static_cast<int64_t>(result->size());
                byteBudget += hadBytes - static_cast<int64_t>(searchListingCost(*result));
                // Makes a feed due without a new ask when the phone was last told of an issue or
                // has had no listing yet. A listing that merely changed waits for the next
                // RequestID. The test has to precede the clearing of `issue` below.
                if (!scope.current || !scope.issue.empty()) scope.served.clear();
                // A rescan that finds nothing new keeps the listing it had:
                // the pages already published for it can answer full asks
                // again, and the copy just made is freed at once.
                bool same = false;
                if (scope.current) co_await onBlockingPool([&] { same = sameListing(*scope.current, *result); });
                if (!same) scope.current = std::make_shared<const searchListing>(std::move(*result));
                scope.checked = nowMillis();
                scope.issue.clear();
            } else if (is(result.error(), errCancelled)) {
                // Stopped for a transfer, a changed request or the end of
                // the service: tried again at the next rescan.
            } else if (is(result.error(), errNeedsReview)) {
                scope.issue = std::string(feed::limited);
            } else {
                scope.issue = std::string(feed::unavailable);
            }
        }
    }

    void publishAndAge(const std::vector<std::string>& names, int64_t nowMs) {
        for (auto& [id, scope] : scopes) {
            // A failure leaves the scope due: the next tick tries again.
            if (scope.request.RequestID != scope.served) (void)publishSearch(home, scope, options.pageAge.count() / 2);
        }
        const int64_t oldest = nowMs - options.pageAge.count();
        for (const std::string& name : names) {
            // Lookup before "::" ignores variables, so the parameter `names` does not hide the
            // `names` that holds the suffix.
            if (!name.ends_with(names::searchPageSuffix)) continue;
            const std::string file = workerFile(name, "");
            auto st = home.statNoFollow(file);
            if (st && st->modifiedNanos / 1000000 < oldest) (void)home.remove(file);
        }
    }

    asio::awaitable<void> tick() {
        const auto now = steady_clock::now();
        const int64_t nowMs = nowMillis();
        std::vector<std::string> names;
        std::vector<searchRequest> taken;
        bool listed = false;
        co_await onBlockingPool([&] { listed = readRequests(nowMs, names, taken); });
        // An unreadable directory must not pass for an empty one: with no requests taken,
        // dropAndTake would end all scopes and delete their files.
        if (!listed) co_return;

        if (!taken.empty() && lookupDue(now)) {
            const Context bounded = withTimeout(ctx, executor, kPeerTimeout);
            auto found = co_await searchPeers(bounded, config);
            bounded.cancel();
            peers = found ? std::move(*found) : std::set<std::string>{};
            lastLookup = now;
        }

        bool changed = false;
        co_await onBlockingPool([&] { changed = dropAndTake(taken); });
        if (changed) {
            unwatchAll();
            dirty.store(true);
        }
        // While transfers run, requests are still taken and dropped, but folders are not scanned
        // and no scope's feed is published.
        if (busyNow() || ctx.cancelled()) co_return;

        // The first test also guards the later uses of `*lastRescan`. A change is held back until
        // `changeDelay` has passed since the last rescan began: with a delay of 5 s, one seen
        // after 3 s waits 2 s more, and a burst of changes costs one rescan.
        const bool due = !lastRescan || now - *lastRescan >= options.rescanInterval ||
                         (dirty.load() && now - *lastRescan >= options.changeDelay);
        if (due) {
            co_await rescan();
            lastRescan = now;
        }
        if (ctx.cancelled()) co_return;
        co_await onBlockingPool([&] { publishAndAge(names, nowMs); });
    }

    asio::awaitable<bool> pass(std::vector<std::string>) override {
        co_await tick();
        co_return true;
    }
};

// Holds bare pointers into the service, so runSearch waits for this task before the service goes
// away.
asio::awaitable<void> watchEvents(DirectoryWatcher* watcher, std::atomic<bool>* dirty) {
    for (;;) {
        const DirectoryWatcher::Event event = co_await watcher->next();
        if (event == DirectoryWatcher::Event::Closed) co_return;
        dirty->store(true);  // errors count as changes
    }
}

}  // namespace

asio::awaitable<void> runSearch(Context ctx, const Root& home, Config config, const std::atomic<int32_t>* busy,
                                SearchOptions options, WorkerEvents* events) {
    auto executor = co_await asio::this_coro::executor;
    SearchService service(ctx, home, std::move(config), busy, options, executor, events);
    if (options.watch) {
        // Without a watcher, changes are seen by the periodic rescan.
        auto watcher = DirectoryWatcher::create(executor);
        auto path = directoryPath(home);
        // Both are needed: watches are added by absolute path, built from `homePath`.
        if (watcher && path) {
            service.watcher = std::move(*watcher);
            service.homePath = std::move(*path);
        }
    }
    service.dirty.store(true);
    TaskGroup watching(executor, "search watcher");
    if (service.watcher) watching.spawn(watchEvents(service.watcher.get(), &service.dirty));

    // Nothing reports to this loop: every pass is a tick.
    PassReports none(executor);
    co_await runPasses(ctx, PassSchedule{options.tick, false}, none, service);
    // Closing gives watchEvents its Closed event. Without it the wait below would not end, as that
    // loop has no other way out.
    if (service.watcher) service.watcher->close();
    co_await watching.wait();
}

// Asks the service which peers belong to this device. Both callers treat an error as an empty set,
// so a refused, oversized or unreadable answer stops searches rather than leaving old peers in
// force.
asio::awaitable<Result<std::set<std::string>>> searchPeers(Context ctx, Config config) {
    remote::ClientOptions clientOptions;
    clientOptions.requestTimeout = kPeerTimeout;
    auto client = remote::Client::New(config.Service, clientOptions);
    // The device ID goes into the path and the host token into a header:
    // both are checked before anything is sent.
    if (!client || !isDeviceID(config.DeviceID) || !isToken(config.HostToken)) co_return fail(errNeedsReview);

    net::HttpRequest request;
    request.method = "GET";
    request.url = (*client)->service() + peersPath(config.DeviceID);
    request.headers = {{"Authorization", "Bearer " + config.HostToken}};
    // The exchange has its own bound because checkScope passes the context of a whole scan, whose
    // deadline is set separately.
    const Context bounded = withTimeout(ctx, co_await asio::this_coro::executor, kPeerTimeout);
    auto response = co_await (*client)->http().exchange(bounded, std::move(request), remote::kMaxAnswerBytes);
    bounded.cancel();
    (*client)->Close();
    if (!response) co_return fail(std::move(response.error()));
    if (response->status != 200 || response->bodyTooLarge) co_return fail(errNeedsReview);
    PeerIDs answer;
    if (auto st = json::decode(response->body, answer); !st) co_return fail(std::move(st.error()));
    co_return std::move(answer).ids();
}

}  // namespace fenn::transfers
