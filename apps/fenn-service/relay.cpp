// The sockets: computers' control and attach sockets, phones' session
// sockets, the job sockets of copy jobs, and the relays between them.
#include <array>
#include <ctime>
#include <set>
#include <span>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "secrets.hpp"
#include "service_impl.hpp"

namespace fenn::service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The computer learns which pairing asks, so that it can say which phone
// a session is for.
struct SessionRequest {
    // The computer dials back with this ID as the last part of its attach path, and socketRequest
    // lowers that part before the lookup, so the keys of the sessions table have to be lower-case.
    std::string SessionID;
    std::string PairingID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&SessionRequest::SessionID>("sessionID"),
                          json::field<&SessionRequest::PairingID>("pairingID")};
    }
};

// Usage is flushed to the store in steps of this size, and when a job ends.
constexpr int64_t kUsageFlushBytes = 1 << 20;

// Suspends the calling coroutine, not the thread. The error of an aborted timer comes back as a
// value in the tuple instead of an exception, so callers need no try block.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One message within a time limit; a socket that cannot take it is closed.
asio::awaitable<bool> send(Socket socket, bool binary, std::string text) {
    const auto executor = co_await asio::this_coro::executor;
    // The limit hangs on a root of its own, so ending a session or a room does not cut a message
    // short; the ten seconds or a closed socket do.
    const Context root;
    const Context limit = withTimeout(root, executor, 10s);
    auto sent = co_await socket->write(limit, binary, text);
    limit.cancel();
    // Closing also makes whichever coroutine is reading this socket fail, and that coroutine then
    // does the clean-up. Callers may therefore ignore the result unless they have something of
    // their own to undo.
    if (!sent) socket->closeAbruptly();
    co_return sent.has_value();
}

// A closing handshake within a time limit, then the connection is gone.
asio::awaitable<void> closeWith(Socket socket, uint16_t code, std::string reason) {
    const auto executor = co_await asio::this_coro::executor;
    const Context root;
    // The handshake's outcome is ignored because the connection is dropped afterwards in either
    // case. The five seconds bound how long a peer that does not answer can hold the socket.
    const Context limit = withTimeout(root, executor, 5s);
    (void)co_await socket->close(limit, code, reason);
    limit.cancel();
    socket->closeAbruptly();
}

// Messages that arrived together are passed on together, up to this many.
constexpr size_t kPumpBatch = 4;

// Copies binary messages from one socket to the other until either ends.
asio::awaitable<void> pump(Socket from, Socket to) {
    const Context forever;
    // The buffers live across rounds and the payloads are views into them, so a batch must be
    // written out completely before the next read fills the same messages again.
    std::array<net::WebSocketMessage, kPumpBatch> messages;
    std::array<std::string_view, kPumpBatch> payloads;
    for (;;) {
        auto read = co_await from->readMessagesInto(forever, messages);
        if (!read) break;
        size_t count = 0;
        // The batch ends at the first message that is not binary. If four arrive as binary,
        // binary, text, binary, count stops at 2: those two are still written, the rest is
        // discarded, and the check after the write ends the copying because 2 is less than 4.
        while (count < *read && messages[count].binary) {
            payloads[count] = messages[count].payload;
            ++count;
        }
        const std::span<const std::string_view> batch(payloads.data(), count);
        if (count > 0 && !co_await to->write(forever, true, batch)) break;
        if (count < *read) break;
    }
}

// Closes a job side that is still alone after the wait the service allows,
// so that a computer whose partner never comes holds no socket for long.
asio::awaitable<void> closeIfAlone(std::shared_ptr<Service::Impl> impl, std::shared_ptr<JobRoom> room, int side,
                                   Socket socket) {
    const auto here = co_await asio::this_coro::executor;
    // The wait ends either when the partner arrives, which cancels room->met, or when the time is
    // up. Both look the same here, so the room's state under the lock decides which it was.
    const Context waiting = withTimeout(room->met, here, impl->options.jobPartnerWait);
    co_await cancelledWait(waiting);
    waiting.cancel();
    bool alone = false;
    {
        std::lock_guard lock(impl->mutex);
        // Comparing the socket as well keeps this from acting once the place has been emptied or
        // no longer holds the socket this wait was started for.
        alone = !room->paired && !room->over && room->sides[side] == socket;
    }
    if (!alone) co_return;
    std::string reason(kPartnerMissingReason);
    // Only the socket is closed here. The reading loop in jobSocket then fails and takes the room
    // down, so this coroutine must not touch the room's places itself.
    co_await closeWith(std::move(socket), kPartnerMissingCode, std::move(reason));
}

// The month is taken in UTC so that nodes in different time zones book usage under the same key.
// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-03".
std::string currentMonth() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d", utc.tm_year + 1900, utc.tm_mon + 1);
    return text;
}

}  // namespace

// Sorts a request by the number and names of its path parts. Method, ID shape and credentials are
// checked before a handler runs, so a refusal is still an ordinary HTTP response; once a handler
// has accepted the WebSocket, the outcome is told on the socket and the returned response is
// empty.
asio::awaitable<ServerResponse> Service::Impl::socketRequest(std::shared_ptr<net::ServerExchange> exchange,
                                                             std::vector<std::string> path) {
    auto self = shared_from_this();
    const ServerRequest& request = exchange->request();
    if (const int refuse = currentFaults().refuseWebSockets; refuse != 0)
        co_return errorResponse(refuse, "WebSocket refused (fault injection)");
    const size_t n = path.size();
    if (request.method != "GET") co_return errorResponse(405, "Method not allowed");

    // The lengths follow from the parts after path[1]: control has the device ID, attach has
    // device and session, and jobs has device, pairing, job and role. All three authenticate the
    // computer named in path[2].
    if ((n == 3 && path[1] == "control") || (n == 4 && path[1] == "attach") || (n == 6 && path[1] == "jobs")) {
        const std::string deviceID = lower(path[2]);
        if (!isDeviceID(deviceID)) co_return errorResponse(404, "Not found");
        auto device = authDevice(request, deviceID);
        if (!device) co_return device.error();
        if (n == 3) co_return co_await control(exchange, *device);
        std::string sessionID = lower(path[3]);
        if (n == 4) co_return co_await attach(exchange, *device, std::move(sessionID));
        co_return co_await jobSocket(exchange, *device, std::move(path));
    }
    if (n == 4 && path[1] == "phone" && path[2] == "sessions") {
        auto phone = authPhone(request);
        if (!phone) co_return phone.error();
        std::string deviceID = lower(path[3]);
        co_return co_await phoneSession(exchange, *phone, std::move(deviceID));
    }
    co_return errorResponse(404, "Not found");
}

// ---- control ----

asio::awaitable<ServerResponse> Service::Impl::control(std::shared_ptr<net::ServerExchange> exchange,
                                                       DeviceRow device) {
    const Context forever;
    auto accepted = co_await exchange->acceptWebSocket(forever, net::kMaxMessageBytes);
    if (!accepted) co_return ServerResponse{};
    Socket socket = std::move(*accepted);
    uint64_t serial = 0;
    Socket previous;
    // Messages for the computer wait for this, so nothing overtakes "ready".
    const Context greeted;
    {
        std::lock_guard lock(mutex);
        // Tested under the lock that stopAll takes to set it: a socket is either entered before
        // that and closed by stopAll, or it is turned away here.
        if (stopped) {
            socket->closeAbruptly();
            co_return ServerResponse{};
        }
        // The serial tells this connection from a later one of the same computer. Every suspension
        // below can let a new dial replace the entry, so each later change to it first compares
        // serials.
        serial = ++nextSerial;
        // A computer has one control connection; a new one replaces a
        // stale one it could not close.
        previous = controls[device.id].socket;
        // The entry starts as not ready, so online and notify pass over it until the other nodes
        // have been told.
        controls[device.id] = ControlSocket{serial, socket, false, greeted};
    }
    // The replaced connection's own coroutine wakes from its read, finds a different serial in the
    // table, and leaves both the entry and the presence alone.
    if (previous) previous->closeAbruptly();

    const Faults f = currentFaults();
    if (f.readyDelayMs > 0) co_await sleepFor(std::chrono::milliseconds(f.readyDelayMs));
    if (!f.withholdReady) {
        bool current = false;
        {
            // The delay above may have let a newer connection take over. A replaced one must not
            // announce presence, which now belongs to its successor.
            std::lock_guard lock(mutex);
            auto it = controls.find(device.id);
            current = it != controls.end() && it->second.serial == serial;
        }
        // The other nodes learn where the computer is before it learns it
        // is online; if they cannot, it dials again (perhaps elsewhere).
        if (current && !nodes->controlReady(device.id)) {
            {
                std::lock_guard lock(mutex);
                auto it = controls.find(device.id);
                if (it != controls.end() && it->second.serial == serial) controls.erase(it);
            }
            greeted.cancel();
            socket->closeAbruptly();
            co_return ServerResponse{};
        }
        {
            std::lock_guard lock(mutex);
            auto it = controls.find(device.id);
            // Set before "ready" is sent: from here on requests for the computer are accepted, but
            // their senders wait on greeted and so come after the greeting.
            if (it != controls.end() && it->second.serial == serial) it->second.ready = true;
        }
        std::string ready = "ready";
        (void)co_await send(socket, false, std::move(ready));
        // Cancelling is the signal here, not a failure: it lets the waiting senders go. It happens
        // even if the greeting could not be sent, because otherwise they would wait on; send has
        // closed the socket by then.
        greeted.cancel();
    }
    // Nothing is expected from the computer but pings, which reading
    // answers; anything else is ignored.
    for (;;) {
        // This read has no time limit. It ends when the socket closes, whether the computer left,
        // a newer connection replaced it, or dropDeviceHere or stopAll closed it.
        auto message = co_await socket->readMessage(forever);
        if (!message) break;
    }
    bool current = false;
    {
        std::lock_guard lock(mutex);
        auto it = controls.find(device.id);
        current = it != controls.end() && it->second.serial == serial;
        if (current) controls.erase(it);
    }
    // Presence is withdrawn only by the connection that still owned the entry. A replaced one
    // doing so would make the computer look offline while its new socket is up.
    if (current) nodes->controlEnded(device.id);
    greeted.cancel();
    socket->closeAbruptly();
    co_return ServerResponse{};
}

// The local table is asked first, so the lookup among other nodes is needed only when no ready
// socket is here. A socket that is connected but not yet ready does not count.
bool Service::Impl::online(const std::string& deviceID) {
    {
        std::lock_guard lock(mutex);
        auto it = controls.find(deviceID);
        if (it != controls.end() && it->second.ready) return true;
    }
    return nodes->holder(deviceID).has_value();
}

namespace {

// All parameters are taken by value because the coroutine is detached and outlives the call that
// started it.
asio::awaitable<void> sendAfterGreeting(Socket socket, Context greeted, std::string text) {
    co_await cancelledWait(greeted);
    (void)co_await send(std::move(socket), false, std::move(text));
}

}  // namespace

// True means that a ready socket was found and the message was handed to a detached sender, not
// that it arrived. The socket and its greeting are copied under the lock, so the sender needs no
// further look at the table.
bool Service::Impl::notify(const std::string& deviceID, std::string text) {
    Socket socket;
    Context greeted;
    {
        std::lock_guard lock(mutex);
        auto it = controls.find(deviceID);
        if (it == controls.end() || !it->second.ready) return false;
        socket = it->second.socket;
        greeted = it->second.greeted;
    }
    asio::co_spawn(executor, sendAfterGreeting(std::move(socket), std::move(greeted), std::move(text)), asio::detached);
    return true;
}

// Tries this node first and otherwise passes the news to the node that holds the computer. If no
// node does, nothing is sent or kept for later.
void Service::Impl::peersChanged(const std::string& deviceID) {
    if (notify(deviceID, "peersChanged")) return;
    if (auto node = nodes->holder(deviceID)) nodes->peersChanged(*node, deviceID);
}

// ---- sessions ----

namespace {

// Both sides of a session call this, in either order, so it has to bear being called twice.
// Closing both sockets is what ends the other side's pump, whose own call then finds little left
// to do.
void endSession(Service::Impl& impl, const std::shared_ptr<Session>& session) {
    Socket phone, attach;
    bool counted = false;
    {
        std::lock_guard lock(impl.mutex);
        auto it = impl.sessions.find(session->id);
        // The pointer is compared as well as the ID, so that only the entry for this very session
        // is removed.
        if (it != impl.sessions.end() && it->second == session) impl.sessions.erase(it);
        phone = session->phone;
        attach = session->attach;
        // Exchanging the flag under the lock lets just one of the two callers report the end, and
        // a session that was never attached is not reported.
        counted = std::exchange(session->counted, false);
    }
    if (counted) impl.nodes->sessionEnded(session->id);
    // Wakes phoneSession if it is still waiting for the computer, for instance when the attach
    // side failed during its upgrade.
    session->attached.cancel();
    if (phone) phone->closeAbruptly();
    if (attach) attach->closeAbruptly();
}

}  // namespace

asio::awaitable<ServerResponse> Service::Impl::phoneSession(std::shared_ptr<net::ServerExchange> exchange,
                                                            PhoneRow phone, std::string deviceID) {
    if (!isDeviceID(deviceID)) co_return errorResponse(404, "Not found");
    // The result has two layers: a failed read gives 500, while a successful read without a
    // pairing gives 404.
    auto pairing = store->pairingOf(phone.id, deviceID);
    if (!pairing) co_return errorResponse(500, "The service could not read its data");
    if (!*pairing) co_return errorResponse(404, "This phone is not paired with that computer");
    // Checked before the upgrade so that the phone gets a plain 503. The computer may still go
    // away during the upgrade, which is why its control socket is looked up again afterwards.
    if (!online(deviceID)) co_return errorResponse(503, "The computer is not connected to the service");

    // Made before the socket is accepted, while a failure can still be answered with an HTTP
    // status.
    auto sessionID = newID();
    if (!sessionID) co_return errorResponse(500, "The service has no random source");
    const Context forever;
    auto accepted = co_await exchange->acceptWebSocket(forever, net::kMaxMessageBytes);
    if (!accepted) co_return ServerResponse{};
    auto session = std::make_shared<Session>();
    session->id = std::move(*sessionID);
    session->deviceID = deviceID;
    session->pairingID = **pairing;
    session->phone = std::move(*accepted);
    Socket control;
    Context greeted;
    bool open = false;
    {
        std::lock_guard lock(mutex);
        auto it = controls.find(deviceID);
        open = !stopped;
        if (open && it != controls.end() && it->second.ready) {
            control = it->second.socket;
            greeted = it->second.greeted;
            // The session enters the table before the computer is asked, because its attach
            // request may arrive as soon as it has read the message.
            sessions[session->id] = session;
        }
    }
    // The computer's control socket may be on another node (it came back
    // there after this one was away): that node passes the request on, and
    // the computer attaches here, where its device ID routes it.
    std::optional<std::string> elsewhere;
    if (open && !control) elsewhere = nodes->holder(deviceID);
    if (elsewhere) {
        // The lock was released for the lookup of the holder, so stopAll may have run in between;
        // a session entered after it would not be ended by anyone.
        std::lock_guard lock(mutex);
        if (stopped) elsewhere.reset();
        else sessions[session->id] = session;
    }
    // This also covers a stopping service: open is then false, or elsewhere was reset, and neither
    // route is left.
    if (!control && !elsewhere) {
        std::string reason = "The computer is not connected to the service";
        co_await closeWith(session->phone, 1011, std::move(reason));
        co_return ServerResponse{};
    }
    (void)store->touchPairing(session->pairingID, nowMillis());

    if (control) {
        SessionRequest ask{session->id, session->pairingID};
        std::string text = json::encode(ask);
        co_await cancelledWait(greeted);
        if (!co_await send(control, false, std::move(text))) {
            endSession(*this, session);
            co_return ServerResponse{};
        }
    } else {
        // No answer comes back from the other node. If the request gets lost or the computer has
        // left there too, the attach timeout below ends the wait.
        nodes->requestSession(*elsewhere, deviceID, session->id, session->pairingID);
    }
    const auto here = co_await asio::this_coro::executor;
    // The wait ends on the timeout or when session->attached is cancelled, and a cancel can mean
    // an attach as well as an end through endSession or takeOut. The attach socket read under the
    // lock tells these apart.
    const Context waiting = withTimeout(session->attached, here, options.attachTimeout);
    co_await cancelledWait(waiting);
    waiting.cancel();
    Socket attached;
    {
        std::lock_guard lock(mutex);
        attached = session->attach;
    }
    if (!attached) {
        {
            std::lock_guard lock(mutex);
            // Taken out first, so that an attach arriving from now on is refused. One that slipped
            // in between the two locks has already stored its socket, and endSession below reads
            // that socket afresh and closes it.
            sessions.erase(session->id);
        }
        std::string reason = "The computer did not answer";
        co_await closeWith(session->phone, 1011, std::move(reason));
        endSession(*this, session);
        co_return ServerResponse{};
    }
    // The attach side sends "ready" and relays the computer's bytes; this
    // side relays the phone's.
    co_await pump(session->phone, attached);
    endSession(*this, session);
    co_return ServerResponse{};
}

asio::awaitable<ServerResponse> Service::Impl::attach(std::shared_ptr<net::ServerExchange> exchange, DeviceRow device,
                                                      std::string sessionID) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(sessionID);
        // One check answers for an unknown session, one meant for another computer, and one
        // already claimed. The claim is made in the same locked step, before the upgrade suspends,
        // so two attach requests cannot both win.
        if (it != sessions.end() && it->second->deviceID == device.id && !it->second->attachClaimed) {
            session = it->second;
            session->attachClaimed = true;
        }
    }
    if (!session) co_return errorResponse(404, "No such session waiting");
    const Context forever;
    auto accepted = co_await exchange->acceptWebSocket(forever, net::kMaxMessageBytes);
    if (!accepted) {
        // The claim is not handed back after a failed upgrade; the whole session ends, and the
        // phone does not have to sit out the timeout.
        endSession(*this, session);
        co_return ServerResponse{};
    }
    Socket socket = std::move(*accepted);
    bool live = false;
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(sessionID);
        // The phone's side may have timed out, or the session may have been dropped, while the
        // upgrade ran. Then the session is already out of the table and this socket has no
        // partner.
        live = it != sessions.end() && it->second == session;
        if (live) {
            // Must be stored before session->attached is cancelled, since phoneSession looks for
            // this socket as soon as it wakes and takes its absence for no answer.
            session->attach = socket;
            session->counted = true;
        }
    }
    if (!live) {
        socket->closeAbruptly();
        co_return ServerResponse{};
    }
    nodes->sessionAttached(session->id, device.id, session->pairingID);
    session->attached.cancel();
    // "ready" goes before any byte of the computer's, so the phone knows
    // where the relayed stream starts.
    std::string ready = "ready";
    if (co_await send(session->phone, false, std::move(ready))) co_await pump(socket, session->phone);
    endSession(*this, session);
    co_return ServerResponse{};
}

// ---- copy jobs ----

asio::awaitable<ServerResponse> Service::Impl::jobSocket(std::shared_ptr<net::ServerExchange> exchange,
                                                         DeviceRow device, std::vector<std::string> path) {
    const ServerRequest& request = exchange->request();
    const std::string peerID = lower(path[3]);
    const std::string jobID = lower(path[4]);
    const std::string& role = path[5];
    if (!isDeviceID(peerID) || !isDeviceID(jobID) || (role != "source" && role != "destination"))
        co_return errorResponse(404, "Not found");
    auto job = store->job(jobID);
    if (!job) co_return errorResponse(500, "The service could not read its data");
    if (!*job) co_return errorResponse(404, "No such job");
    // Side 0 is the source and side 1 the destination in every array of the room, so 1 - side is
    // the partner throughout.
    const int side = role == "source" ? 0 : 1;
    const std::string& mine = side == 0 ? (*job)->source : (*job)->destination;
    const std::string& other = side == 0 ? (*job)->destination : (*job)->source;
    if (device.id != mine) co_return errorResponse(403, "This computer does not have that role in the job");
    auto pairing = store->pairingOf((*job)->phoneID, device.id);
    if (!pairing) co_return errorResponse(500, "The service could not read its data");
    // The ID in the path has to be the pairing between this computer and the phone that made the
    // job. It is kept in room->peers, which is how dropPairingHere finds the room later.
    if (!*pairing || **pairing != peerID) co_return errorResponse(403, "The job's phone is not paired with this computer");
    const auto ticket = request.header("X-Fenn-Job-Ticket");
    if (!ticket || !isToken(*ticket) || !sameDigest(digest(*ticket), (*job)->ticketDigest))
        co_return errorResponse(403, "Invalid job ticket");
    if (lower(request.header("X-Fenn-Other-Device").value_or("")) != other)
        co_return errorResponse(403, "Wrong other computer for this job");

    std::shared_ptr<JobRoom> room;
    {
        std::lock_guard lock(mutex);
        if (stopped) co_return errorResponse(503, "The service is stopping");
        // The lookup creates an empty slot for the first side, which is filled at once. The
        // reference is used only under the lock; the shared pointer taken below keeps the room
        // alive after it leaves the table.
        auto& slot = rooms[jobID];
        if (!slot) {
            slot = std::make_shared<JobRoom>();
            slot->jobID = jobID;
        }
        // Both places taken: a third computer (or a second dial of the
        // same side) is refused.
        if (slot->taken[side]) co_return errorResponse(409, "This side of the job is already connected");
        room = slot;
        // The place is taken before the upgrade suspends, while the socket follows only
        // afterwards. Device and pairing are recorded now too, so a removal during the upgrade
        // already finds the room.
        room->taken[side] = true;
        room->devices[side] = device.id;
        room->peers[side] = peerID;
    }
    (void)store->jobDialled(jobID, nowMillis());
    // Gives the place back on the paths that end before the job has started. The room leaves the
    // table only if it is still the one listed there and the other place is free as well, so a
    // waiting partner keeps its room.
    auto release = [this, &room, side] {
        std::lock_guard lock(mutex);
        room->taken[side] = false;
        room->sides[side] = nullptr;
        auto it = rooms.find(room->jobID);
        if (it != rooms.end() && it->second == room && !room->taken[0] && !room->taken[1]) rooms.erase(it);
    };

    const Context forever;
    auto accepted = co_await exchange->acceptWebSocket(forever, net::kMaxMessageBytes);
    if (!accepted) {
        release();
        co_return ServerResponse{};
    }
    Socket socket = std::move(*accepted);
    // Checked after the upgrade so that the computer receives the reason as a WebSocket close.
    if (!withinAllowance(device.id)) {
        release();
        std::string reason(kAllowanceReason);
        co_await closeWith(socket, 1008, std::move(reason));
        co_return ServerResponse{};
    }

    bool pairedNow = false;
    bool over = false;
    {
        std::lock_guard lock(mutex);
        // During the upgrade the partner may have left or the room may have been dropped. A room
        // that is over is not used again; the next dial makes a new one.
        over = room->over;
        if (!over) {
            room->sides[side] = socket;
            // Storing the own socket and looking for the partner's happen in one locked step, so
            // exactly the later side sees a pair, and only it announces.
            if (room->sides[1 - side]) {
                room->paired = true;
                pairedNow = true;
            }
        }
    }
    if (over) {
        release();
        socket->closeAbruptly();
        co_return ServerResponse{};
    }
    if (!pairedNow) {
        asio::co_spawn(executor, closeIfAlone(shared_from_this(), room, side, socket), asio::detached);
    } else {
        // Ends the wait in the partner's closeIfAlone, which then finds the room paired and leaves
        // the socket open.
        room->met.cancel();
    }
    if (pairedNow) {
        // The later of the two announces the pair to both.
        const Faults f = currentFaults();
        if (f.readyDelayMs > 0) co_await sleepFor(std::chrono::milliseconds(f.readyDelayMs));
        if (!f.withholdReady) {
            Socket partner;
            {
                std::lock_guard lock(mutex);
                partner = room->sides[1 - side];
            }
            std::string ready = "ready";
            if (partner) (void)co_await send(partner, false, ready);
            (void)co_await send(socket, false, ready);
            // Opens the gate in both reading loops, and only after both sides had their "ready"
            // sent. While "ready" is withheld, messages stay behind the gate until the job ends.
            room->announced.cancel();
        }
    }

    bool overAllowance = false;
    net::WebSocketMessage message;
    for (;;) {
        // Messages go one at a time into a reused buffer, because each has to be charged before it
        // is passed on. A text message ends the job just as a closed socket does.
        if (!co_await socket->readMessageInto(forever, message) || !message.binary) break;
        Socket partner;
        std::string partnerDevice;
        {
            std::lock_guard lock(mutex);
            // The partner is looked up anew for every message, since the room can end between two
            // reads.
            if (room->paired && !room->over) {
                partner = room->sides[1 - side];
                partnerDevice = room->devices[1 - side];
            }
        }
        // Bytes before the other computer came have nowhere to go.
        if (!partner) break;
        // Nothing reaches a side before its own "ready".
        co_await cancelledWait(room->announced);
        // Charged before the write, so the message that takes either computer over the allowance
        // is counted but not passed on.
        if (!charge(device.id, partnerDevice, static_cast<int64_t>(message.payload.size()))) {
            overAllowance = true;
            break;
        }
        auto sent = co_await partner->write(forever, true, message.payload);
        if (!sent) break;
    }

    // Read before anything below closes the socket, so it reflects how the computer itself ended
    // the connection.
    const std::optional<net::CloseReason> closedWith = socket->closeReason();
    Socket partner;
    bool met = false;
    {
        std::lock_guard lock(mutex);
        met = room->paired;
        // Whichever side leaves first ends the room for both. It clears its own place, so the
        // partner, when its loop fails in turn, finds no one left to close.
        room->over = true;
        partner = room->sides[1 - side];
        room->sides[side] = nullptr;
        auto it = rooms.find(room->jobID);
        if (it != rooms.end() && it->second == room) rooms.erase(it);
    }
    // A partner held at the gate would otherwise stay there; waking both waits lets it go on to
    // its own end.
    room->announced.cancel();
    room->met.cancel();
    // A meeting that is over ends the job: whatever the bytes said, the
    // service cannot tell success from failure, and a computer whose
    // attempt failed dials again, which takes the end back.
    (void)store->jobLeft(jobID, met, nowMillis());
    flushUsage();
    if (overAllowance) {
        std::string reason(kAllowanceReason);
        // The partner's handshake runs detached, so a slow partner does not delay this side's
        // close.
        if (partner) asio::co_spawn(executor, closeWith(partner, 1008, reason), asio::detached);
        co_await closeWith(socket, 1008, std::move(reason));
    } else if (partner && closedWith) {
        // A computer that closed properly gets its close passed on.
        asio::co_spawn(executor, closeWith(partner, closedWith->code, closedWith->reason), asio::detached);
    } else if (partner) {
        partner->closeAbruptly();
    }
    socket->closeAbruptly();
    co_return ServerResponse{};
}

// Closes the sockets and leaves the room as it is; the loops in jobSocket notice and clean up.
// False means that no socket was connected here, which includes a side still in its upgrade.
bool Service::Impl::closeJob(const std::string& jobID, uint16_t code, std::string reason) {
    std::vector<Socket> targets;
    {
        std::lock_guard lock(mutex);
        auto it = rooms.find(jobID);
        if (it == rooms.end()) return false;
        for (const auto& s : it->second->sides) {
            if (s) targets.push_back(s);
        }
    }
    if (targets.empty()) return false;
    for (auto& s : targets) asio::co_spawn(executor, closeWith(s, code, reason), asio::detached);
    return true;
}

void Service::Impl::pruneJobs(int64_t now) {
    std::vector<std::string> live;
    {
        std::lock_guard lock(mutex);
        // The IDs of jobs with a room on this node go along with the two cut-off times, so the
        // store can tell which ones still have a computer connected.
        for (const auto& [id, room] : rooms) live.push_back(id);
    }
    (void)store->pruneJobs(now - options.jobEndedRetention.count(), now - options.jobUnusedLifetime.count(), live);
}

// ---- usage ----

namespace {

// The caller must hold the lock and keep it while it uses the returned reference. A new month is
// noticed here, on the first use after it begins.
Usage& usageOf(Service::Impl& impl, const std::string& deviceID) {
    Usage& u = impl.usage[deviceID];
    const std::string month = currentMonth();
    if (u.month != month) {
        // Pending bytes belong to the month they were relayed in, so they are booked before the
        // month changes: 300 bytes pending under "2024-03" still go to March when the first call
        // in April comes. A new entry takes the same branch with nothing pending and loads its
        // stored total.
        if (u.pending > 0) (void)impl.store->addUsage(deviceID, u.month, u.pending);
        u.month = month;
        u.pending = 0;
        auto stored = impl.store->usage(deviceID, month);
        u.bytes = stored ? *stored : 0;
    }
    return u;
}

}  // namespace

bool Service::Impl::withinAllowance(const std::string& deviceID) {
    // An allowance of zero or less means no limit, and then charge and flushUsage keep no count
    // either.
    if (options.relayAllowance <= 0) return true;
    std::lock_guard lock(mutex);
    Usage& u = usageOf(*this, deviceID);
    // Other nodes may have relayed for the computer since: the stored
    // total has their bytes, this node's pending ones are not in it yet.
    if (auto stored = store->usage(deviceID, u.month)) u.bytes = *stored + u.pending;
    // Stricter than the test in charge: with an allowance of 1000, a computer at exactly 1000 may
    // finish a running job but cannot start another.
    return u.bytes < options.relayAllowance;
}

// A relayed message counts in full for both computers, so 1000 bytes add 1000 to each. The loop
// does not stop at the first one over, because the bytes must be booked for the second as well.
bool Service::Impl::charge(const std::string& a, const std::string& b, int64_t bytes) {
    if (options.relayAllowance <= 0) return true;
    std::lock_guard lock(mutex);
    bool within = true;
    for (const std::string* device : {&a, &b}) {
        Usage& u = usageOf(*this, *device);
        u.bytes += bytes;
        u.pending += bytes;
        if (u.pending >= kUsageFlushBytes) {
            // A failed write leaves the bytes pending, and the next message or flush tries again
            // with the larger sum. The running total does not change, as it already contains them.
            if (store->addUsage(*device, u.month, u.pending)) u.pending = 0;
        }
        if (u.bytes > options.relayAllowance) within = false;
    }
    return within;
}

// Writes out what is pending for every computer, not just those of the job that ended, each under
// the month its entry was counted in.
void Service::Impl::flushUsage() {
    if (options.relayAllowance <= 0) return;
    std::lock_guard lock(mutex);
    for (auto& [device, u] : usage) {
        if (u.pending > 0 && store->addUsage(device, u.month, u.pending)) u.pending = 0;
    }
}

// ---- ending sockets ----


// Takes the sessions and job rooms that the predicates pick out of the
// tables (the caller holds the lock), collecting their sockets and the
// waits to end, so both can be closed once the lock is released.
template <class Sessions, class Rooms, class SessionPick, class RoomPick>
void takeOut(Sessions& sessions, Rooms& rooms, SessionPick pickSession, RoomPick pickRoom,
             std::vector<Socket>& sockets, std::vector<Context>& waiting) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (pickSession(*it->second)) {
            for (const auto& s : {it->second->phone, it->second->attach}) {
                if (s) sockets.push_back(s);
            }
            // Cancelling this wait wakes phoneSession. Sessions taken out here are still reported
            // to the nodes, because the coroutines of a counted session call endSession, which
            // goes by the session's own flag and not by the table.
            waiting.push_back(it->second->attached);
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = rooms.begin(); it != rooms.end();) {
        const auto& room = it->second;
        if (pickRoom(*room)) {
            // Needed besides the erase: jobSocket holds the room itself, and this flag is what
            // stops it from relaying further or entering a socket late.
            room->over = true;
            for (const auto& s : room->sides) {
                if (s) sockets.push_back(s);
            }
            waiting.push_back(room->announced);
            waiting.push_back(room->met);
            it = rooms.erase(it);
        } else {
            ++it;
        }
    }
}

// Ends things here first and then tells the other nodes. Their notices call dropDeviceHere, not
// this method, so a removal does not go round again.
void Service::Impl::dropDevice(const std::string& deviceID) {
    dropDeviceHere(deviceID);
    nodes->dropDevice(deviceID);
}

void Service::Impl::dropPairing(const std::string& pairingID) {
    dropPairingHere(pairingID);
    nodes->dropPairing(pairingID);
}

void Service::Impl::dropDeviceHere(const std::string& deviceID) {
    std::vector<Socket> sockets;
    std::vector<Context> waiting;
    bool hadControl = false;
    {
        std::lock_guard lock(mutex);
        if (auto it = controls.find(deviceID); it != controls.end()) {
            sockets.push_back(it->second.socket);
            controls.erase(it);
            hadControl = true;
        }
        takeOut(
            sessions, rooms, [&](const auto& s) { return s.deviceID == deviceID; },
            [&](const auto& r) { return r.devices[0] == deviceID || r.devices[1] == deviceID; }, sockets, waiting);
    }
    // The entry is already gone, so the connection's own coroutine will not find itself current
    // and will not withdraw the presence; it has to be done here.
    if (hadControl) nodes->controlEnded(deviceID);
    // Sockets are closed before the waits are ended, so a coroutine that wakes finds its socket
    // closed already. Both happen outside the lock, which those coroutines take themselves.
    for (auto& s : sockets) s->closeAbruptly();
    for (auto& c : waiting) c.cancel();
}

// The control socket stays open, since the computer itself remains and may have other pairings.
void Service::Impl::dropPairingHere(const std::string& pairingID) {
    std::vector<Socket> sockets;
    std::vector<Context> waiting;
    {
        std::lock_guard lock(mutex);
        takeOut(
            sessions, rooms, [&](const auto& s) { return s.pairingID == pairingID; },
            [&](const auto& r) { return r.peers[0] == pairingID || r.peers[1] == pairingID; }, sockets, waiting);
    }
    for (auto& s : sockets) s->closeAbruptly();
    for (auto& c : waiting) c.cancel();
}

void Service::Impl::recheck() {
    std::vector<std::string> devices;
    std::vector<std::pair<std::string, std::string>> pairings;  // device, pairing
    {
        // The IDs are copied so that the store is read without holding the lock. What has ended in
        // the meantime does no harm, because dropping it again finds nothing.
        std::lock_guard lock(mutex);
        for (const auto& [id, c] : controls) devices.push_back(id);
        for (const auto& [id, s] : sessions) pairings.emplace_back(s->deviceID, s->pairingID);
        for (const auto& [id, room] : rooms) {
            for (int side = 0; side < 2; ++side) {
                // A place that no computer has taken yet has no device and nothing to check.
                if (!room->devices[side].empty()) pairings.emplace_back(room->devices[side], room->peers[side]);
            }
        }
    }
    // A failed read keeps the socket: the next recheck, or the owner's
    // own checks, will see to it.
    for (const auto& id : devices) {
        auto device = store->device(id);
        // Drops only when the read succeeded and found no such computer.
        if (device && !*device) dropDeviceHere(id);
    }
    std::map<std::string, std::set<std::string>> peersOf;
    for (const auto& [deviceID, pairingID] : pairings) {
        // Each computer's pairings are read once and kept for its other entries. A failed read
        // must leave no entry behind: an empty set would look like a computer without pairings,
        // and everything of its would be dropped.
        if (!peersOf.contains(deviceID)) {
            auto rows = store->peers(deviceID);
            if (!rows) continue;
            auto& known = peersOf[deviceID];
            for (const auto& row : *rows) known.insert(row.pairingID);
        }
        if (!peersOf[deviceID].contains(pairingID)) dropPairingHere(pairingID);
    }
}

NoticeHandlers Service::Impl::noticeHandlers() {
    // The handlers hold a weak pointer so that whoever keeps them does not keep the service alive;
    // a notice that comes after its end does nothing.
    std::weak_ptr<Impl> weak = weak_from_this();
    NoticeHandlers handlers;
    // If the computer's socket is no longer here, nothing is reported back, and the node with the
    // phone gives up at its attach timeout.
    handlers.session = [weak](const std::string& deviceID, const std::string& sessionID, const std::string& pairingID) {
        if (auto self = weak.lock()) {
            SessionRequest ask{sessionID, pairingID};
            (void)self->notify(deviceID, json::encode(ask));
        }
    };
    handlers.peersChanged = [weak](const std::string& deviceID) {
        // Calls notify and not the method peersChanged, which would look for another holder and
        // could send the notice on from node to node.
        if (auto self = weak.lock()) (void)self->notify(deviceID, "peersChanged");
    };
    handlers.dropDevice = [weak](const std::string& deviceID) {
        if (auto self = weak.lock()) self->dropDeviceHere(deviceID);
    };
    handlers.dropPairing = [weak](const std::string& pairingID) {
        if (auto self = weak.lock()) self->dropPairingHere(pairingID);
    };
    handlers.recheck = [weak] {
        if (auto self = weak.lock()) self->recheck();
    };
    return handlers;
}

void Service::Impl::stopAll() {
    std::vector<Socket> sockets;
    std::vector<Context> waiting;
    {
        std::lock_guard lock(mutex);
        // Set in the same locked step that empties the tables, so a socket accepted later is
        // refused and nothing is added after the sweep.
        stopped = true;
        for (auto& [id, c] : controls) sockets.push_back(c.socket);
        controls.clear();
        for (auto& [id, s] : sessions) {
            for (const auto& socket : {s->phone, s->attach}) {
                if (socket) sockets.push_back(socket);
            }
            waiting.push_back(s->attached);
        }
        sessions.clear();
        for (auto& [id, room] : rooms) {
            room->over = true;
            for (const auto& s : room->sides) {
                if (s) sockets.push_back(s);
            }
            waiting.push_back(room->announced);
            waiting.push_back(room->met);
        }
        rooms.clear();
    }
    // New requests and notices are stopped before the open sockets are closed. The control table
    // is already empty, so the ending control coroutines do not try to withdraw presence from a
    // stopped node.
    if (server) server->stop();
    if (nodes) nodes->stop();
    for (auto& s : sockets) s->closeAbruptly();
    for (auto& c : waiting) c.cancel();
    // Saves what was relayed since the last flush. Job coroutines that end afterwards flush again
    // themselves.
    flushUsage();
}

}  // namespace fenn::service
