// The inside of the service, shared by the HTTP API (api.cpp) and the
// sockets and relays (relay.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/json.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "nodes.hpp"
#include "service.hpp"
#include "store.hpp"

namespace fenn::service {

using net::ServerRequest;
using net::ServerResponse;
using Socket = std::shared_ptr<net::WebSocket>;

// Computers refuse an invitation that expires more than 10 minutes ahead of
// their own clock. Issuing them 30 seconds short of that leaves room for a
// computer whose clock lags the service's, and for the request's latency.
inline constexpr int64_t kInvitationLifetimeMillis = 570000;
inline constexpr std::string_view kAllowanceReason = "Relay allowance reached";
// A job side whose other computer did not come: "try again later".
inline constexpr uint16_t kPartnerMissingCode = 1013;
inline constexpr std::string_view kPartnerMissingReason = "The other computer did not connect";

// What tests can make the service do wrong, switched at run time through
// /v1/admin/faults when the service runs with faults enabled.
struct Faults {
    int64_t readyDelayMs = 0;   // wait this long before each "ready"
    bool withholdReady = false;  // never send "ready"
    int refuseWebSockets = 0;    // answer every WebSocket handshake with this status
    bool offline = false;        // status answers "online": false
    std::string redirect;        // answer every API call 302 to this location
    bool oversizedBody = false;  // answer every API call with a body over 64 KiB

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Faults::readyDelayMs>("readyDelayMs"),
                          json::field<&Faults::withholdReady>("withholdReady"),
                          json::field<&Faults::refuseWebSockets>("refuseWebSockets"),
                          json::field<&Faults::offline>("offline"), json::field<&Faults::redirect>("redirect"),
                          json::field<&Faults::oversizedBody>("oversizedBody")};
    }
};

struct ControlSocket {
    uint64_t serial = 0;
    Socket socket;
    bool ready = false;  // "ready" is going out: the computer counts as online
    Context greeted;     // cancelled once "ready" went out (or the socket ended)
};

// A phone's session, from its request until either side ends it.
struct Session {
    std::string id;
    std::string deviceID;
    std::string pairingID;
    Socket phone;
    Socket attach;               // set once the computer attached
    bool attachClaimed = false;  // an attach socket is being accepted
    bool counted = false;        // the other nodes know it is relayed here
    Context attached;            // cancelled when it attached (or the session ends)
};

// The two computers of one copy job, while at least one is connected.
struct JobRoom {
    std::string jobID;
    std::array<Socket, 2> sides;           // 0 source, 1 destination
    std::array<bool, 2> taken{false, false};  // a dial holds the place, even before its socket is accepted
    std::array<std::string, 2> devices;
    std::array<std::string, 2> peers;
    bool paired = false;
    bool over = false;
    Context announced;  // cancelled once both sides have their "ready" (or the room ends)
    Context met;        // cancelled once both sides are connected (or the room ends)
};

struct Usage {
    std::string month;
    int64_t bytes = 0;    // this month so far, stored and pending
    int64_t pending = 0;  // not yet stored
};

using Denied = ServerResponse;

struct Service::Impl : std::enable_shared_from_this<Impl> {
    ServiceOptions options;
    boost::asio::any_io_executor executor;
    std::unique_ptr<Store> store;
    std::unique_ptr<Nodes> nodes;
    std::unique_ptr<net::HttpServer> server;

    std::mutex mutex;  // guards everything below
    bool stopped = false;
    Faults faults;
    uint64_t nextSerial = 0;
    std::map<std::string, ControlSocket> controls;  // by device
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::map<std::string, std::shared_ptr<JobRoom>> rooms;  // by job
    std::map<std::string, Usage> usage;                     // by device

    Faults currentFaults() {
        std::lock_guard lock(mutex);
        return faults;
    }

    // ---- api.cpp ----
    boost::asio::awaitable<ServerResponse> handle(std::shared_ptr<net::ServerExchange> exchange);
    ServerResponse api(const ServerRequest& request, const std::vector<std::string>& path);
    // One call as its route's handler sees it, its credential checked.
    struct Call {
        const ServerRequest& request;
        const std::vector<std::string>& path;
        int64_t now = 0;
        std::string deviceID;  // the computer a computer's route names
        PhoneRow phone;        // the caller of a phone's route
    };
    ServerResponse registerDevice(const Call& call);
    ServerResponse removeDevice(const Call& call);
    ServerResponse invite(const Call& call);
    ServerResponse listPeers(const Call& call);
    ServerResponse revokePeer(const Call& call);
    ServerResponse reportRoutes(const Call& call);
    ServerResponse deviceStatus(const Call& call);
    ServerResponse health(const Call& call);
    ServerResponse pair(const Call& call);
    ServerResponse listComputers(const Call& call);
    ServerResponse removePairing(const Call& call);
    ServerResponse newJob(const Call& call);
    ServerResponse admin(const ServerRequest& request, const std::vector<std::string>& path);
    std::expected<DeviceRow, Denied> authDevice(const ServerRequest& request, const std::string& deviceID);
    std::expected<PhoneRow, Denied> authPhone(const ServerRequest& request);

    // ---- relay.cpp ----
    boost::asio::awaitable<ServerResponse> socketRequest(std::shared_ptr<net::ServerExchange> exchange,
                                                         std::vector<std::string> path);
    boost::asio::awaitable<ServerResponse> control(std::shared_ptr<net::ServerExchange> exchange, DeviceRow device);
    boost::asio::awaitable<ServerResponse> attach(std::shared_ptr<net::ServerExchange> exchange, DeviceRow device,
                                                  std::string sessionID);
    boost::asio::awaitable<ServerResponse> phoneSession(std::shared_ptr<net::ServerExchange> exchange, PhoneRow phone,
                                                        std::string deviceID);
    boost::asio::awaitable<ServerResponse> jobSocket(std::shared_ptr<net::ServerExchange> exchange, DeviceRow device,
                                                     std::vector<std::string> path);

    // Whether the computer's control socket, here or on another node, has
    // had its "ready".
    bool online(const std::string& deviceID);
    // Sends a text message on a computer's control socket, if this node
    // holds it (false when not).
    bool notify(const std::string& deviceID, std::string text);
    // "peersChanged" to the computer, on whichever node holds its socket.
    void peersChanged(const std::string& deviceID);
    // Ends the sockets of a computer, on every node: its control socket,
    // its sessions and its job sockets.
    void dropDevice(const std::string& deviceID);
    void dropDeviceHere(const std::string& deviceID);
    // Ends the live sessions and job sockets that rest on a pairing, on
    // every node.
    void dropPairing(const std::string& pairingID);
    void dropPairingHere(const std::string& pairingID);
    // Ends what is held here but rests on a computer or pairing the store
    // no longer has: for when notices from other nodes may have been lost.
    void recheck();
    // The handlers through which other nodes reach this one.
    NoticeHandlers noticeHandlers();
    // Closes both sockets of a job with a close frame.
    bool closeJob(const std::string& jobID, uint16_t code, std::string reason);
    void stopAll();

    // Relay usage; true while the device is within its allowance.
    bool withinAllowance(const std::string& deviceID);
    // Counts bytes against both devices; false once one is over.
    bool charge(const std::string& a, const std::string& b, int64_t bytes);
    void flushUsage();

    // Forgets the jobs that ended or went unused long enough (never one
    // with a socket open).
    void pruneJobs(int64_t now);
};

ServerResponse jsonResponse(int status, std::string body);
ServerResponse errorResponse(int status, std::string text);
// The bearer token of the request, if it has one in the token pattern.
std::optional<std::string> bearer(const ServerRequest& request);

}  // namespace fenn::service
