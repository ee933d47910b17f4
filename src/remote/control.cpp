// The control channel: one long-lived WebSocket over which the service
// announces phone-list changes and session requests, with a route reporter
// and a heartbeat beside it, and reconnection with a growing wait.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "core/tasks.hpp"
#include "remote/client.hpp"

namespace fenn::remote {
namespace {

constexpr std::string_view kInvalidKey = "Invalid connection key";
constexpr std::string_view kCouldNotConnect = "Could not connect to the service";
constexpr std::string_view kBadGreeting = "Invalid service greeting";
constexpr std::string_view kBadFrame = "Invalid control frame";
constexpr std::string_view kBadSession = "Invalid session request";

constexpr std::string_view kOffline = "The service counts this computer as offline";
constexpr std::string_view kNoPong = "The service did not answer the heartbeat";

struct SessionRequest {
    std::string SessionID;
    static constexpr auto jsonFields() { return std::tuple{json::field<&SessionRequest::SessionID>("sessionID")}; }
};

// A service may also name the phone that asks. Read apart from the request
// and only for the log: whatever it holds, the request is served the same.
struct SessionAsker {
    std::string PairingID;
    static constexpr auto jsonFields() { return std::tuple{json::field<&SessionAsker::PairingID>("pairingID")}; }
};

// Why a task of the connection ended it, when it did: the reading loop
// then sees only its read cancelled.
struct EndCause {
    std::mutex mutex;
    std::optional<Error> reason;
    void set(std::string_view text) {
        std::lock_guard lock(mutex);
        if (!reason) reason.emplace(std::string(text));
    }
    std::optional<Error> get() {
        std::lock_guard lock(mutex);
        return reason;
    }
};

// What the tasks of one control connection share.
struct Sessions {
    // Guards `running`. `slots` is atomic, so a session can give its slot back without the lock.
    std::mutex mutex;
    std::set<std::string> running;  // IDs as received, case kept
    std::atomic<int> slots{0};
};

std::optional<uint32_t> parseIPv4(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        uint32_t octet = 0;
        // The limit of three digits keeps `octet` at 999 or less. A fourth digit stays unread and
        // then fails the test for a dot or for the end of the text.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            octet = octet * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
        }
        if (i == start || octet > 255) return std::nullopt;
        value = value << 8 | octet;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

// Each shift drops the host bits and compares the network prefix that is left. For 172.16/12 that
// is 12 bits: 172.16 and 172.31 both give 172 * 16 + 1 = 2753, while 172.32 gives 2754 and is
// refused.
bool privateOrLinkLocal(uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

}  // namespace

// Filters, normalises and removes duplicates in one pass, keeping the input order.
std::vector<std::string> pickLocalAddresses(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> out;
    for (const auto& itf : interfaces) {
        if (!itf.up || itf.loopback) continue;
        std::string_view text = itf.address;
        if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
        // An IPv4-mapped IPv6 address counts as its IPv4 address.
        for (std::string_view prefix : {"::ffff:", "::FFFF:"}) {
            if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
        }
        // Other IPv6 addresses drop out here, as they do not parse as four decimal parts.
        const auto v4 = parseIPv4(text);
        if (!v4 || !privateOrLinkLocal(*v4)) continue;
        std::string d = dotted(*v4);
        if (std::find(out.begin(), out.end(), d) != out.end()) continue;
        out.push_back(std::move(d));
        if (out.size() == 4) break;
    }
    return out;
}

boost::asio::awaitable<Result<std::unique_ptr<net::WebSocket>>> Client::socket(Context ctx, std::string path,
                                                                               std::string key) {
    if (!isToken(key)) co_return fail(Error(std::string(kInvalidKey)));
    // "https" becomes "wss", "http" becomes "ws".
    std::string url = "ws" + service_.substr(4) + path;
    net::Headers headers{{"Authorization", "Bearer " + key}};
    // A copy is handed over, so the member stays whole for the next dial.
    net::WebSocketOptions options = socketOptions_;
    auto ws = co_await net::WebSocket::dial(ctx, std::move(url), std::move(headers), std::move(options));
    if (!ws) co_return fail(Error::wrap(std::string(kCouldNotConnect), std::move(ws.error())));
    co_return std::move(*ws);
}

boost::asio::awaitable<void> Client::Run(Context ctx, StatusCallback status, PeersCallback peers, Settings settings,
                                         ControlEvents* events) {
    if (!isDeviceID(settings.DeviceID) || !isToken(settings.HostToken) || settings.Port == 0) {
        status(kStatusInvalid);
        co_return;
    }
    auto delay = timings_.firstDelay;
    for (;;) {
        if (ctx.cancelled()) co_return;
        status(kStatusConnecting);
        bool connected = false;
        std::function<void()> onConnected = [&] {
            connected = true;
            status(kStatusConnected);
            if (events) events->connected();
            peers();
        };
        auto ended = co_await control(ctx, std::move(onConnected), peers, settings, events);
        if (ctx.cancelled()) co_return;
        // The status line does not say why; the events do.
        status(kStatusLost);
        const auto wait = connected ? timings_.firstDelay : delay;
        if (events) events->disconnected(ended ? Error("The connection ended") : ended.error(), connected, wait);
        if (!co_await sleepFor(ctx, wait)) co_return;
        delay = std::min(wait * 2, timings_.maxDelay);
    }
}

namespace {

boost::asio::awaitable<void> reportRoutes(Client& client, Context child, Settings settings,
                                          std::shared_ptr<EndCause> cause) {
    const std::string path = "/v1/devices/" + settings.DeviceID;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        RouteReport report;
        const auto addresses = localAddresses();
        for (size_t i = 0; i < addresses.size(); ++i) report.Addresses += (i ? "," : "") + addresses[i];
        report.Port = std::to_string(settings.Port);
        std::string method = "PUT", routes = path + "/routes";
        std::optional<std::string> body = json::encode(report);
        AnswerDecoder none;
        (void)co_await client.Request(child, std::move(method), std::move(routes), settings.HostToken,
                                      std::move(body), std::move(none));

        StatusAnswer answer;
        std::string getMethod = "GET", statusPath = path + "/status";
        std::optional<std::string> noBody;
        AnswerDecoder decode = Client::into(answer);
        auto st = co_await client.Request(child, std::move(getMethod), std::move(statusPath), settings.HostToken,
                                          std::move(noBody), std::move(decode));
        if (st && !answer.Online) {
            cause->set(kOffline);
            child.cancel();
            co_return;
        }
        next += client.timings().routeInterval;
        if (!co_await sleepUntil(child, next)) co_return;
    }
}

boost::asio::awaitable<void> heartbeat(std::shared_ptr<net::WebSocket> ws, Context child, ControlTimings timings,
                                       std::shared_ptr<EndCause> cause) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += timings.heartbeatInterval;
        if (!co_await sleepUntil(child, next)) co_return;
        Context limited = withTimeout(child, executor, timings.pongTimeout);
        if (auto st = co_await ws->ping(limited); !st) {
            if (!child.cancelled()) cause->set(kNoPong);
            child.cancel();
            co_return;
        }
    }
}

boost::asio::awaitable<void> session(Client& client, Context child, SessionEvent event, Settings settings,
                                     std::shared_ptr<Sessions> sessions, ControlEvents* events) {
    std::shared_ptr<SessionTally> tally;
    // Set on the relay's thread while this task waits for `attach`.
    std::optional<std::chrono::steady_clock::time_point> openedAt;
    if (events) {
        tally = std::make_shared<SessionTally>();
        tally->opened = [events, &event, &openedAt] {
            openedAt = std::chrono::steady_clock::now();
            events->sessionOpened(event);
        };
    }
    auto result = co_await client.attach(child, event.sessionID, std::move(settings), tally);
    // The session's end is no business of the connection; only of a log.
    if (events) {
        if (!openedAt) {
            events->sessionFailed(event, result ? Error("The session ended") : result.error());
        } else {
            SessionTotals totals;
            totals.duration =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *openedAt);
            totals.toPhone = tally->toPhone.load();
            totals.fromPhone = tally->fromPhone.load();
            events->sessionClosed(event, totals);
        }
    }
    sessions->slots.fetch_sub(1);
    std::lock_guard lock(sessions->mutex);
    sessions->running.erase(event.sessionID);
}

}  // namespace

boost::asio::awaitable<Status> Client::control(Context ctx, std::function<void()> connected, PeersCallback peers,
                                               Settings settings, ControlEvents* events) {
    auto executor = co_await boost::asio::this_coro::executor;
    Context child = ctx.child();
    std::string path = "/v1/control/" + settings.DeviceID;
    auto opened = co_await socket(child, std::move(path), settings.HostToken);
    if (!opened) {
        child.cancel();
        co_return fail(std::move(opened.error()));
    }
    std::shared_ptr<net::WebSocket> ws = std::move(*opened);

    Status greeting;
    {
        Context limited = withTimeout(child, executor, timings_.greeting);
        auto first = co_await ws->readMessage(limited);
        if (!first)
            greeting = fail(std::move(first.error()));
        else if (first->binary || first->payload != "ready")
            greeting = fail(Error(std::string(kBadGreeting)));
    }
    if (!greeting) {
        child.cancel();
        ws->closeAbruptly();
        co_return greeting;
    }
    connected();

    TaskGroup group(executor, "control sessions");
    auto sessions = std::make_shared<Sessions>();
    auto cause = std::make_shared<EndCause>();
    group.spawn(reportRoutes(*this, child, settings, cause));
    group.spawn(heartbeat(ws, child, timings_, cause));

    Status ended;
    for (;;) {
        auto message = co_await ws->readMessage(child);
        if (!message) {
            ended = fail(std::move(message.error()));
            break;
        }
        if (message->binary) {
            ended = fail(Error(std::string(kBadFrame)));
            break;
        }
        if (message->payload == "peersChanged") {
            peers();
            continue;
        }
        SessionRequest request;
        if (!json::decode(message->payload, request) || !isDeviceID(request.SessionID)) {
            ended = fail(Error(std::string(kBadSession)));
            break;
        }
        {
            std::lock_guard lock(sessions->mutex);
            // A repeated request for a running session changes nothing.
            if (!sessions->running.insert(request.SessionID).second) continue;
            if (sessions->slots.fetch_add(1) >= kMaxSessions) {
                sessions->slots.fetch_sub(1);
                sessions->running.erase(request.SessionID);
                continue;
            }
        }
        SessionEvent event{request.SessionID, {}};
        if (events) {
            SessionAsker asker;
            if (json::decode(message->payload, asker) && isDeviceID(asker.PairingID)) event.pairingID = asker.PairingID;
        }
        group.spawn(session(*this, child, std::move(event), settings, sessions, events));
    }
    // Every way out: stop the tasks, drop the socket, wait for them all.
    child.cancel();
    ws->closeAbruptly();
    co_await group.wait();
    if (auto why = cause->get()) co_return fail(std::move(*why));
    co_return ended;
}

}  // namespace fenn::remote
