// The handle on the connection service: its normalised address and a
// private HTTP client, and one authenticated JSON exchange, `Request`, on
// which registration, invitations and phone management are built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "remote/records.hpp"

namespace fenn::remote {

inline constexpr size_t kMaxAnswerBytes = 65536;

// The control channel's clock. Tests shorten these; the product keeps the
// defaults.
struct ControlTimings {
    std::chrono::milliseconds handshake{10000};          // opening a socket
    std::chrono::milliseconds greeting{10000};           // "ready" after opening
    std::chrono::milliseconds routeInterval{15000};      // route report and status check
    std::chrono::milliseconds heartbeatInterval{25000};  // ping
    std::chrono::milliseconds pongTimeout{10000};
    std::chrono::milliseconds firstDelay{2000};  // reconnect waits double from here
    std::chrono::milliseconds maxDelay{30000};
    std::chrono::milliseconds localConnect{8000};  // TCP to the local SSH server
};

struct ClientOptions {
    net::HttpClientOptions http;
    // Bounds a whole exchange, reading the answer included.
    std::chrono::milliseconds requestTimeout{15000};
    ControlTimings timings;
};

inline constexpr int kMaxSessions = 8;
inline constexpr size_t kRelayChunkBytes = 32768;

// Status texts of the control channel.
inline constexpr std::string_view kStatusConnecting = "Connecting\u2026";
inline constexpr std::string_view kStatusConnected = "Connected";
inline constexpr std::string_view kStatusLost = "Connection lost \u00b7 retrying\u2026";
inline constexpr std::string_view kStatusInvalid = "Invalid saved connection";

using StatusCallback = std::function<void(std::string_view)>;
using PeersCallback = std::function<void()>;

// A session's relay could not reach the local SSH server (nothing listens
// on the port, or it did not accept within the limit).
extern const ErrorIdentity errSSHUnreachable;

// One phone session as the control channel knows it.
struct SessionEvent {
    std::string sessionID;
    std::string pairingID;  // the phone, when the service named it; else empty
};

// What one session's relay moved, counted as it goes.
struct SessionTally {
    std::atomic<uint64_t> toPhone{0};    // bytes from the SSH server
    std::atomic<uint64_t> fromPhone{0};  // bytes to the SSH server
    // Called once both ends are open, before the first byte moves.
    std::function<void()> opened;
};

struct SessionTotals {
    std::chrono::milliseconds duration{0};  // from open to close
    uint64_t toPhone = 0;
    uint64_t fromPhone = 0;
};

// What the control channel tells the program running it, beside the
// status texts: for a log of what happens, never for decisions. Called on
// the channel's and the sessions' tasks, from any thread; implementations
// are thread-safe and quick.
class ControlEvents {
public:
    virtual ~ControlEvents() = default;
    virtual void connected() {}
    // A connection ended (`wasConnected`) or could not be made, for
    // `reason`; the next attempt follows in `retryIn`.
    virtual void disconnected(const Error& reason, bool wasConnected, std::chrono::milliseconds retryIn) {
        (void)reason, (void)wasConnected, (void)retryIn;
    }
    virtual void sessionOpened(const SessionEvent& session) { (void)session; }
    // The session ended before it was open, for `reason`.
    virtual void sessionFailed(const SessionEvent& session, const Error& reason) { (void)session, (void)reason; }
    virtual void sessionClosed(const SessionEvent& session, const SessionTotals& totals) {
        (void)session, (void)totals;
    }
};

// Decodes an answer body into the caller's record.
using AnswerDecoder = std::function<Status(std::string_view body)>;

class Client {
public:
    // Validates and normalises `address`; no network activity.
    static Result<std::shared_ptr<Client>> New(std::string_view address, ClientOptions options = {});

    // Closes idle pooled connections; exchanges in flight go on.
    void Close();

    // Scheme, "://", host and port as typed; no path, no trailing slash.
    const std::string& service() const { return service_; }

    // One JSON exchange: `path` under "/v1/", `key` the bearer credential,
    // `body` the JSON text to send (if any), `decode` run on a 2xx answer.
    boost::asio::awaitable<Status> Request(Context ctx, std::string method, std::string path, std::string key,
                                           std::optional<std::string> body, AnswerDecoder decode);

    template <class T>
    static AnswerDecoder into(T& result) {
        return [&result](std::string_view body) { return json::decode(body, result); };
    }

    // --- registration, invitations and phones (the operations the window
    // and the command line run) ---
    boost::asio::awaitable<Result<Settings>> Enroll(Context ctx, std::string key, Settings settings);
    boost::asio::awaitable<Result<Invitation>> Invite(Context ctx, Settings settings);
    boost::asio::awaitable<Result<std::vector<Peer>>> Peers(Context ctx, Settings settings);
    boost::asio::awaitable<Status> Revoke(Context ctx, std::string peerID, Settings settings);
    boost::asio::awaitable<Status> Remove(Context ctx, Settings settings);

    // --- the control channel and the session relay ---
    // Keeps a control connection to the service until `ctx` is cancelled,
    // reconnecting with a growing wait and reporting its state; `events`,
    // when given, hears what happens and outlives the call.
    boost::asio::awaitable<void> Run(Context ctx, StatusCallback status, PeersCallback peers, Settings settings,
                                     ControlEvents* events = nullptr);
    // One control connection, from dialling until it ends; the reason it
    // ended.
    boost::asio::awaitable<Status> control(Context ctx, std::function<void()> connected, PeersCallback peers,
                                           Settings settings, ControlEvents* events = nullptr);
    // An authenticated WebSocket to the service at `path`.
    boost::asio::awaitable<Result<std::unique_ptr<net::WebSocket>>> socket(Context ctx, std::string path,
                                                                           std::string key);
    // Serves one phone session: local SSH server <-> attach socket; `tally`,
    // when given, counts what moves.
    boost::asio::awaitable<Status> attach(Context ctx, std::string sessionID, Settings settings,
                                          std::shared_ptr<SessionTally> tally = nullptr);

    net::HttpClient& http() { return *http_; }
    const ControlTimings& timings() const { return timings_; }

    Client(std::string service, ClientOptions options);

private:
    std::string service_;
    std::chrono::milliseconds timeout_;
    ControlTimings timings_;
    net::WebSocketOptions socketOptions_;
    std::unique_ptr<net::HttpClient> http_;
};

// At most 4 private (10/8, 172.16/12, 192.168/16) or link-local
// (169.254/16) IPv4 addresses of this computer's up, non-loopback
// interfaces, in the system's order.
std::vector<std::string> localAddresses();

struct InterfaceAddress {
    bool up = false;
    bool loopback = false;
    std::string address;  // with or without a prefix length: "192.168.1.20/24"
};
std::vector<std::string> pickLocalAddresses(const std::vector<InterfaceAddress>& interfaces);

// The pairing text for an invitation, "fenn://pair#" and the unpadded
// URL-safe Base64 of its JSON; refused when the invitation is malformed or
// outside its lifetime at `nowMillis`.
Result<std::string> Code(const Invitation& invitation, int64_t nowMillis);
Result<std::string> Code(const Invitation& invitation);

// An invitation is usable while it expires after now and at most ten
// minutes ahead.
inline constexpr int64_t kInvitationLifetimeMillis = 600000;

// Trims ASCII white space from both ends.
std::string trimSpace(std::string_view text);

// The HTTP status with which the service refused a `Request` (its error
// reads "Connection service returned N"), found through any wrapping;
// nothing for every other failure.
std::optional<int> answerStatus(const Error& err);

}  // namespace fenn::remote
