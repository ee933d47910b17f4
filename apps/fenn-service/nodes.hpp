// What one node of the service must learn from another: where a computer's
// control socket is (presence), messages for a computer whose control
// socket another node holds, and sockets another node must end. One
// process on SQLite is the only node, and everything stays in memory; on
// PostgreSQL, presence lives in tables and the messages go through
// LISTEN/NOTIFY on a connection of each node's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"

namespace fenn::service {

// What another node asks of this one. Called on the service's executor.
struct NoticeHandlers {
    // Ask the computer, whose control socket is here, to attach to a session.
    std::function<void(const std::string& deviceID, const std::string& sessionID, const std::string& pairingID)>
        session;
    // Tell the computer, whose control socket is here, that its phones changed.
    std::function<void(const std::string& deviceID)> peersChanged;
    // End what rests on a removed computer or pairing.
    std::function<void(const std::string& deviceID)> dropDevice;
    std::function<void(const std::string& pairingID)> dropPairing;
    // Notices may have been missed (the listening connection was lost):
    // check what is held here against the store.
    std::function<void()> recheck;
};

struct NodeOptions {
    std::string node;  // this node's name (isNodeName)
    std::chrono::milliseconds heartbeat{2000};
    // A node whose heartbeat is older than this counts as gone, and so
    // does every computer whose control socket it held.
    std::chrono::milliseconds stale{6000};
};

class Nodes {
public:
    virtual ~Nodes() = default;
    virtual const std::string& node() const = 0;

    // Presence: a control socket here is about to send "ready" (false: the
    // others could not be told, and the computer should dial again), and
    // one ended.
    virtual bool controlReady(const std::string& deviceID) = 0;
    virtual void controlEnded(const std::string& deviceID) = 0;
    // The live node other than this one that holds the computer's control
    // socket, if any.
    virtual std::optional<std::string> holder(const std::string& deviceID) = 0;

    // Messages for a computer whose control socket `node` holds.
    virtual void requestSession(const std::string& node, const std::string& deviceID, const std::string& sessionID,
                                const std::string& pairingID) = 0;
    virtual void peersChanged(const std::string& node, const std::string& deviceID) = 0;
    // Tells every other node to end what rests on a computer or a pairing.
    virtual void dropDevice(const std::string& deviceID) = 0;
    virtual void dropPairing(const std::string& pairingID) = 0;

    // Relayed sessions, so that any node can count a computer's.
    virtual void sessionAttached(const std::string& sessionID, const std::string& deviceID,
                                 const std::string& pairingID) = 0;
    virtual void sessionEnded(const std::string& sessionID) = 0;
    // The sessions of a computer that other live nodes relay, by pairing.
    virtual std::map<std::string, int64_t> sessionsElsewhere(const std::string& deviceID) = 0;

    // Whether this node can do its part: its connections answer.
    virtual bool healthy() = 0;
    // Withdraws this node (its presence rows go) and closes its connections.
    virtual void stop() = 0;
};

// The only node, in one process: nothing to tell anyone.
std::unique_ptr<Nodes> localNodes(std::string node);

// A node on PostgreSQL (`conninfo` as libpq takes it). Makes its tables if
// missing, clears the rows an earlier run of the same node left, then keeps
// a heartbeat and listens for notices until stopped.
Result<std::unique_ptr<Nodes>> postgresNodes(boost::asio::any_io_executor executor, const std::string& conninfo,
                                             NodeOptions options, NoticeHandlers handlers);

// 1 to 63 bytes of lower-case letters, digits, '-', '_' and '.'.
bool isNodeName(std::string_view text);
// The host name (made to fit) and a random suffix.
Result<std::string> newNodeName();

}  // namespace fenn::service
