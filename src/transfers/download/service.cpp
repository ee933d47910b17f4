#include "transfers/download/service.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/tasks.hpp"
#include "remote/client.hpp"
#include "transfers/download/execution.hpp"
#include "transfers/download/guard.hpp"
#include "transfers/events.hpp"
#include "transfers/jobs.hpp"
#include "transfers/peers.hpp"
#include "transfers/periodic.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

constexpr std::chrono::seconds kTick{1};
constexpr std::chrono::seconds kPeerInterval{5};
constexpr std::chrono::seconds kPeerTimeout{5};
constexpr size_t kRequestNameLength = 50;
constexpr std::string_view kRequestKind = ".json";

// Takes the kind without its infix: ".json" gives the request file, named with the ID followed by
// ".download.json".
std::string fileOf(std::string_view id, std::string_view kind) { return workerFile(id, downloadFile(kind)); }

// The pairings the connection service lists for this computer, through
// the client's one authenticated exchange (any 2xx answer, its headers).
asio::awaitable<Result<std::set<std::string>>> lookUpPeers(Context ctx, remote::Client& client, Config config) {
    PeerIDs answer;
    std::string method = "GET", path = peersPath(config.DeviceID);
    std::optional<std::string> body;
    remote::AnswerDecoder decode = remote::Client::into(answer);
    // The client's own request limit is the lookup's 5 seconds.
    auto st = co_await client.Request(ctx, std::move(method), std::move(path), config.HostToken, std::move(body),
                                      std::move(decode));
    if (!st) co_return fail(std::move(st.error()));
    co_return std::move(answer).ids();
}

struct DownloadService final : PassRunner {
    DownloadService(Context c, const Root& h, Config cfg, std::atomic<int32_t>* d, std::shared_ptr<DownloadClient> dl,
                    std::shared_ptr<remote::Client> sc, asio::any_io_executor e, WorkerEvents* ev)
        : ctx(std::move(c)), home(h), config(std::move(cfg)), downloads(d), client(std::move(dl)),
          service(std::move(sc)), done(std::make_shared<PassReports>(e)), attempts(std::move(e)), events(ev) {}

    Context ctx;
    const Root& home;
    Config config;
    std::atomic<int32_t>* downloads;
    std::shared_ptr<DownloadClient> client;
    std::shared_ptr<remote::Client> service;
    std::shared_ptr<PassReports> done;
    TaskGroup attempts;
    WorkerEvents* events;

    // Downloads started and not yet reported ended, with the context that stops each. Only the
    // loop and the blocking-pool work it awaits touch this map and the peer set, one at a time, so
    // neither has a lock. An attempt must not change them; it sends its ID through the queue
    // instead.
    std::map<std::string, Context> active;
    std::set<std::string> peers;
    std::optional<steady_clock::time_point> lastLookup;  // none: long ago

    struct Start {
        Context attemptCtx;
        DownloadJob request;
    };

    Receipt receiptOf(const std::string& id, std::string_view status, int64_t attempt, std::string_view error) const {
        Receipt r;
        r.ID = id;
        r.Status = std::string(status);
        r.Attempt = attempt;
        r.UpdatedAt = nowMillis();
        r.Error = std::string(error);
        return r;
    }

    bool writeReceipt(const std::string& id, std::string_view status, int64_t attempt, std::string_view error) const {
        return writeJSON(home, fileOf(id, names::receiptSuffix), receiptOf(id, status, attempt, error)).has_value();
    }

    // Step 1 and 2 of a pass: the worker directory's names, and whether a
    // download is still to be finished. False when it cannot be listed.
    bool listAndTest(std::vector<std::string>& names, bool& pending) const {
        auto listing = home.list(kWorkerDirectory);
        if (!listing) return false;
        pending = false;
        for (DirEntry& e : *listing) names.push_back(std::move(e.name));
        for (const std::string& name : names) {
            if (!name.ends_with(names::downloadRequestSuffix)) continue;
            const std::string receiptName =
                name.substr(0, name.size() - std::string_view(".json").size()) + std::string(names::receiptSuffix);
            Receipt r;
            if (!readJSON(home, workerFile(receiptName, ""), kDownloadRecordLimit, r) || !r.isFinal()) {
                pending = true;
                break;
            }
        }
        return true;
    }

    // After a lookup: the running downloads whose request went away or
    // whose phone is no longer listed stop.
    void dropUnlisted() const {
        // Cancelling only asks the attempt to stop. Its entry stays in the map and keeps its place
        // until the attempt reports its end, so the same download is not started twice at once.
        for (const auto& [id, attemptCtx] : active) {
            DownloadJob request;
            if (!readJSON(home, fileOf(id, kRequestKind), kDownloadRequestLimit, request) ||
                !peers.contains(request.PeerID))
                attemptCtx.cancel();
        }
    }

    void consider(const std::string& id, std::vector<Start>& starts) {
        if (auto running = active.find(id); running != active.end()) {
            downloadState s;
            if (!readJSON(home, fileOf(id, names::stateSuffix), kDownloadRecordLimit, s)) s = downloadState{};
            if (downloadCancelled(home, id, s.Attempt)) running->second.cancel();
            return;
        }
        DownloadJob request;
        if (!readJSON(home, fileOf(id, kRequestKind), kDownloadRequestLimit, request) || request.ID != id) return;

        Receipt r;
        if (!readJSON(home, fileOf(id, names::receiptSuffix), kDownloadRecordLimit, r)) r = Receipt{};
        if (r.Status == receipt::completed) return;

        downloadState s;
        if (auto st = readJSON(home, fileOf(id, names::stateSuffix), kDownloadRecordLimit, s); !st) {
            if (!st.error().isNotFound()) {
                retryRecord retry;
                if (!readJSON(home, fileOf(id, names::retrySuffix), kRetryLimit, retry)) retry = retryRecord{};
                (void)writeReceipt(id, receipt::attention, std::max(r.Attempt, retry.Attempt),
                                   downloadText::unreadableRecord);
                return;
            }
            s = downloadState{};
        }

        retryRecord retry;
        if (readJSON(home, fileOf(id, names::retrySuffix), kRetryLimit, retry)) {
            if (s.Attempt < retry.Attempt || (s.Attempt == retry.Attempt && r.Attempt < s.Attempt)) {
                s.Attempt = retry.Attempt;
                // Either write failing leaves the retry file for the next pass.
                if (!writeJSON(home, fileOf(id, names::stateSuffix), s)) return;
                if (!writeReceipt(id, receipt::waiting, s.Attempt, "")) return;
                r.Status = std::string(receipt::waiting);
            }
            (void)home.remove(fileOf(id, names::retrySuffix));
        }

        if (r.Status == receipt::attention || r.Status == receipt::cancelled) return;
        if (auto valid = request.validate(config); !valid) {
            const Receipt refused = receiptOf(id, receipt::attention, s.Attempt, valid.error().text());
            // Answered once: the next pass finds "attention" and leaves it.
            if (writeJSON(home, fileOf(id, names::receiptSuffix), refused) && events)
                events->downloadRefused(request, refused);
            return;
        }
        // Once publishing, the attempt itself finishes or cancels it.
        if (downloadCancelled(home, id, s.Attempt) && !s.Publishing && !s.Completed) {
            (void)writeReceipt(id, receipt::cancelled, s.Attempt, downloadText::cancelled);
            return;
        }
        if (!peers.contains(request.PeerID) || active.size() >= kMaxRunningDownloads) return;
        Context attemptCtx = ctx.child();
        active.emplace(id, attemptCtx);
        starts.push_back({std::move(attemptCtx), std::move(request)});
    }

    // Step 4 of a pass, on the blocking pool while the service waits.
    void considerAll(const std::vector<std::string>& names, std::vector<Start>& starts) {
        for (const std::string& name : names) {
            // The ID takes 36 characters and ".download.json" 14, which makes 50. The length test
            // also ensures that the first 36 characters are everything before the suffix.
            if (name.size() != kRequestNameLength || !name.ends_with(names::downloadRequestSuffix)) continue;
            const std::string id = name.substr(0, 36);
            if (!isDeviceID(id)) continue;
            consider(id, starts);
        }
    }

    // False when the service must end.
    asio::awaitable<bool> pass(std::vector<std::string> ended) override {
        for (const std::string& id : ended) active.erase(id);
        std::vector<std::string> names;
        bool pending = false;
        bool listed = false;
        co_await onBlockingPool([&] { listed = listAndTest(names, pending); });
        if (!listed) co_return false;

        const bool wanted = pending || !active.empty() || !lastLookup;
        if (wanted && (!lastLookup || steady_clock::now() - *lastLookup > kPeerInterval)) {
            auto found = co_await lookUpPeers(ctx, *service, config);
            peers = found ? std::move(*found) : std::set<std::string>{};
            lastLookup = steady_clock::now();
            co_await onBlockingPool([&] { dropUnlisted(); });
        }

        std::vector<Start> starts;
        co_await onBlockingPool([&] { considerAll(names, starts); });
        for (Start& start : starts) {
            downloads->fetch_add(1);
            if (events) events->downloadStarted(start.request);
            attempts.spawn(attempt(start.attemptCtx, std::move(start.request)));
        }
        co_return true;
    }

    asio::awaitable<void> attempt(Context attemptCtx, DownloadJob request) {
        const std::string id = request.ID;
        std::optional<DownloadJob> kept;
        if (events) kept = request;
        (void)co_await runDownload(attemptCtx, home, *client, std::move(request));
        if (kept) {
            // The attempt wrote its receipt before it returned.
            Receipt r;
            bool read = false;
            co_await onBlockingPool(
                [&] { read = readJSON(home, fileOf(id, names::receiptSuffix), kDownloadRecordLimit, r).has_value(); });
            if (read) events->downloadEnded(*kept, r);
        }
        done->post(id);
        attemptCtx.cancel();
        downloads->fetch_sub(1);
    }
};

}  // namespace

asio::awaitable<void> runDownloads(Context ctx, const Root& home, Config config, std::atomic<int32_t>* downloads,
                                   DownloadClientFactory makeClient, WorkerEvents* events) {
    auto executor = co_await asio::this_coro::executor;
    remote::ClientOptions serviceOptions;
    serviceOptions.requestTimeout = kPeerTimeout;
    auto service = remote::Client::New(config.Service, serviceOptions);
    if (!service) co_return;

    DownloadService s(ctx, home, std::move(config), downloads, makeClient ? makeClient() : downloadClient(),
                      std::move(*service), executor, events);
    // Attempts run on the service's own executor: they share nothing with
    // it but the report queue and the counter, and their disk work goes to
    // the blocking pool anyway.
    co_await runPasses(ctx, PassSchedule{kTick, true}, *s.done, s);

    s.service->Close();
    s.client->closeIdle();
    for (auto& [id, attemptCtx] : s.active) attemptCtx.cancel();
    co_await s.attempts.wait();
}

}  // namespace fenn::transfers
