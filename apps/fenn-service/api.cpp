// The HTTP API: routing, credentials, and the calls of computers, phones
// and (with faults enabled) tests.
#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "remote/phone_api.hpp"
#include "remote/records.hpp"
#include "secrets.hpp"
#include "service_impl.hpp"

namespace fenn::service {
namespace {

// The body `errorResponse` gives every error it builds: {"error": "..."}.
struct ErrorAnswer {
    std::string Error;
    static constexpr auto jsonFields() { return std::tuple{json::field<&ErrorAnswer::Error>("error")}; }
};

struct InvitationAnswer {
    std::string Invitation;
    // In milliseconds, on the same clock as `Call::now`.
    int64_t ExpiresAt = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&InvitationAnswer::Invitation>("invitation"),
                          json::field<&InvitationAnswer::ExpiresAt>("expiresAt")};
    }
};

using remote::PeerList;
using remote::RegistrationAnswer;
using remote::RegistrationRequest;
using remote::RouteReport;
using remote::StatusAnswer;
using remote::phone::ComputerList;
using remote::phone::ListedComputer;
using remote::phone::PairAnswer;
using remote::phone::PairRequest;

using JobRequest = remote::phone::JobTicketRequest;
using JobSide = remote::phone::JobTicketSide;
using JobAnswer = remote::phone::JobTicket;

struct HealthAnswer {
    std::string Status;
    std::string Node;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&HealthAnswer::Status>("status"), json::field<&HealthAnswer::Node>("node")};
    }
};

// The body of the admin call that closes a job's socket; `admin` checks the ranges before the code
// is narrowed to 16 bits.
struct CloseRequest {
    int64_t Code = 0;
    std::string Reason;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&CloseRequest::Code>("code"), json::field<&CloseRequest::Reason>("reason")};
    }
};

// Splits after the leading '/', so "/v1/devices/x" gives "v1", "devices", "x", and the scope is at
// index 1. Empty segments are kept: "/v1/" gives "v1" and "", which is why a trailing slash makes
// a path one segment longer and keeps it from matching the shorter route.
std::vector<std::string> splitPath(std::string_view target) {
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= target.size()) {
        const size_t end = std::min(target.find('/', start), target.size());
        parts.emplace_back(target.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string trim(std::string_view text) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    return std::string(text);
}


// Nothing when the body does not decode into T; the handlers turn that into a 400 that names the
// fields they expect.
template <class T>
std::optional<T> decodeBody(const ServerRequest& request) {
    T value;
    if (!json::decode(request.body, value)) return std::nullopt;
    return value;
}

// Calls with nothing to tell still answer an empty JSON object, so a client can decode the body of
// any success.
ServerResponse ok(std::string body = "{}") { return jsonResponse(200, std::move(body)); }
ServerResponse storeFailure() { return errorResponse(500, "The service could not read or write its data"); }
ServerResponse unauthorized() { return errorResponse(401, "Missing or invalid credentials"); }
ServerResponse notFound() { return errorResponse(404, "Not found"); }
ServerResponse badRequest(std::string text) { return errorResponse(400, std::move(text)); }
ServerResponse wrongMethod() { return errorResponse(405, "Method not allowed"); }
ServerResponse noRandomness() { return errorResponse(500, "The service has no random source"); }

}  // namespace

ServerResponse jsonResponse(int status, std::string body) {
    // Some answers carry tokens, invitations or tickets in the clear, so no cache may keep them.
    return ServerResponse{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

ServerResponse errorResponse(int status, std::string text) {
    ErrorAnswer answer{std::move(text)};
    return jsonResponse(status, json::encode(answer));
}

// Reads whatever secret the call carries: a setup key, an invitation, or a computer's or phone's
// token. Only the form is checked here; which kind it is depends on where the caller looks up its
// digest. The scheme is matched exactly, including its case and the single space, and 7 is the
// length of "Bearer ".
std::optional<std::string> bearer(const ServerRequest& request) {
    const auto value = request.header("Authorization");
    if (!value || !value->starts_with("Bearer ")) return std::nullopt;
    std::string token = value->substr(7);
    if (!isToken(token)) return std::nullopt;
    return token;
}

// The device is found by the digest of its token, not by the ID in the path, and the two are
// compared afterwards. A missing or unknown token is 401, a known one for another ID 403, and a
// store error 500, so that an outage does not look like a revoked credential.
std::expected<DeviceRow, Denied> Service::Impl::authDevice(const ServerRequest& request, const std::string& deviceID) {
    const auto token = bearer(request);
    if (!token) return std::unexpected(unauthorized());
    auto device = store->deviceByToken(digest(*token));
    if (!device) return std::unexpected(storeFailure());
    if (!*device) return std::unexpected(unauthorized());
    // A good credential for another computer opens nothing here.
    if ((*device)->id != deviceID) return std::unexpected(errorResponse(403, "This credential is for another computer"));
    return **device;
}

// A phone's paths do not carry its ID, so the row found by its token is the only statement of who
// calls; handlers take the phone's ID from there.
std::expected<PhoneRow, Denied> Service::Impl::authPhone(const ServerRequest& request) {
    const auto token = bearer(request);
    if (!token) return std::unexpected(unauthorized());
    auto phone = store->phoneByToken(digest(*token));
    if (!phone) return std::unexpected(storeFailure());
    if (!*phone) return std::unexpected(unauthorized());
    return **phone;
}

boost::asio::awaitable<ServerResponse> Service::Impl::handle(std::shared_ptr<net::ServerExchange> exchange) {
    // Keeps this object alive while the coroutine is suspended in a socket request.
    auto self = shared_from_this();
    const ServerRequest& request = exchange->request();
    // No call takes a query, so a target with one is refused instead of having it ignored; the
    // segments compared later are then the whole target.
    if (request.target.find_first_of("?#") != std::string::npos || !request.target.starts_with("/v1/"))
        co_return notFound();
    std::vector<std::string> path = splitPath(request.target);
    // Upgrades leave here, before the route table and the response faults below. `path` is moved
    // from and must not be used after this.
    if (request.websocketUpgrade) co_return co_await socketRequest(exchange, std::move(path));
    // Without the faults option the admin calls answer like any unknown path.
    if (path.size() >= 2 && path[1] == "admin") co_return options.faults ? admin(request, path) : notFound();

    // The call runs before the faults are applied, so its effects on the store stand even when its
    // answer is replaced by a redirect or an oversized body.
    ServerResponse response = api(request, path);
    const Faults f = currentFaults();
    if (!f.redirect.empty()) co_return ServerResponse{302, {{"Location", f.redirect}}, ""};
    if (f.oversizedBody) {
        // The padding alone is 16 bytes past the message limit, so the body exceeds it whatever
        // the JSON around it adds.
        response.body = "{\"padding\":\"" + std::string(net::kMaxMessageBytes + 16, 'x') + "\"}";
        response.status = 200;
    }
    co_return response;
}

namespace {

// Who may make a call, checked before the rest of the path is looked at:
// nobody in particular (the handler checks a setup key or an invitation),
// the computer the path names (its ID is the segment after the scope), or
// a paired phone.
enum class Caller { anyone, computer, phone };

// The routes under /v1/: `scope` is the first segment; `rest` the segments
// after the scope (and, for a computer, its ID), where "*" stands for any
// one segment. A path whose scope and rest match a route, but not its
// method, is answered 405; one that matches no route, 404.
struct Route {
    std::string_view scope;
    Caller caller;
    std::vector<std::string_view> rest;
    std::string_view method;
    // Called on the current Impl once the caller is established, so a handler can rely on
    // `deviceID` or `phone` in the Call according to `caller`.
    ServerResponse (Service::Impl::*handler)(const Service::Impl::Call&);
};

using Impl = Service::Impl;
// Built once, on first use; the views point at string literals and stay valid. Keep one row for
// each combination of scope, caller and rest: `api` decides the method at the first row whose path
// matches, so a second row for the same path with another method would answer 405 instead of being
// reached.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"devices", Caller::anyone, {}, "POST", &Impl::registerDevice},
        {"devices", Caller::computer, {}, "DELETE", &Impl::removeDevice},
        {"devices", Caller::computer, {"invitations"}, "POST", &Impl::invite},
        {"devices", Caller::computer, {"peers"}, "GET", &Impl::listPeers},
        {"devices", Caller::computer, {"peers", "*"}, "DELETE", &Impl::revokePeer},
        {"devices", Caller::computer, {"routes"}, "PUT", &Impl::reportRoutes},
        {"devices", Caller::computer, {"status"}, "GET", &Impl::deviceStatus},
        {"health", Caller::anyone, {}, "GET", &Impl::health},
        {"pairings", Caller::anyone, {}, "POST", &Impl::pair},
        {"phone", Caller::phone, {"computers"}, "GET", &Impl::listComputers},
        {"phone", Caller::phone, {"pairings", "*"}, "DELETE", &Impl::removePairing},
        {"phone", Caller::phone, {"jobs"}, "POST", &Impl::newJob},
    };
    return table;
}

// Where a route's own segments begin in the path.
size_t restStart(Caller caller) { return caller == Caller::computer ? 3 : 2; }

// The lengths must agree exactly, which also lets handlers index a "*" segment without a check.
// For /v1/devices/ID/peers/P the path has 5 segments: 3 before the route's own, then "peers" at
// index 3 and P at index 4.
bool matches(const Route& route, const std::vector<std::string>& path) {
    const size_t from = restStart(route.caller);
    if (path.size() != from + route.rest.size()) return false;
    for (size_t k = 0; k < route.rest.size(); ++k) {
        if (route.rest[k] != "*" && route.rest[k] != path[from + k]) return false;
    }
    return true;
}

}  // namespace

// Settles who is calling, checks that caller's credential, then looks for the route. In a
// computer's or phone's scope a bad credential is therefore answered before an unknown path or a
// wrong method, and tells nothing about which routes exist.
ServerResponse Service::Impl::api(const ServerRequest& request, const std::vector<std::string>& path) {
    const size_t n = path.size();
    if (n < 2) return notFound();
    // The caller of a scope is known from the path's length: a computer's
    // and a phone's routes all have segments beyond the scope, the others
    // none.
    const Caller caller = path[1] == "phone"              ? Caller::phone
                          : path[1] == "devices" && n >= 3 ? Caller::computer
                                                           : Caller::anyone;
    // A bare /v1/phone has no route, so it is 404 without asking for a credential.
    if (caller == Caller::phone && n < 3) return notFound();
    // The time is read once, so everything a handler stores or answers for this call uses the same
    // moment.
    Call call{request, path, nowMillis(), {}, {}};
    if (caller == Caller::computer) {
        // IDs are compared in lower case, so a path may spell one in either case.
        call.deviceID = lower(path[2]);
        if (!isDeviceID(call.deviceID)) return notFound();
        auto device = authDevice(request, call.deviceID);
        if (!device) return device.error();
    } else if (caller == Caller::phone) {
        auto phone = authPhone(request);
        if (!phone) return phone.error();
        call.phone = std::move(*phone);
    }
    for (const Route& route : routes()) {
        if (route.scope != path[1] || route.caller != caller || !matches(route, path)) continue;
        // The path is known to match by now, so only the method can be wrong.
        if (request.method != route.method) return wrongMethod();
        return (this->*route.handler)(call);
    }
    return notFound();
}

// ---- computers ----

ServerResponse Service::Impl::registerDevice(const Call& call) {
    const ServerRequest& request = call.request;
    const int64_t now = call.now;
    const auto key = bearer(request);
    if (!key) return unauthorized();
    // The setup key is only looked up: its digest is not handed to `addDevice` below.
    auto known = store->setupKeyExists(digest(*key));
    if (!known) return storeFailure();
    if (!*known) return unauthorized();
    auto body = decodeBody<RegistrationRequest>(request);
    if (!body) return badRequest("Expected a JSON object with \"name\"");
    const std::string name = trim(body->Name);
    // Names are shown to others (in listings and on terminals): no
    // controls, no text-reordering marks.
    if (name.empty() || name.size() > 80 || hasControlCharacters(name))
        return badRequest("The computer name must have 1 to 80 bytes and no control characters");
    auto id = newID();
    auto token = newToken();
    if (!id || !token) return noRandomness();
    // The answer holds the new token in the clear while the store receives only its digest, so
    // this response is the one place the computer can learn it.
    RegistrationAnswer answer{std::move(*id), std::move(*token)};
    if (!store->addDevice(answer.DeviceID, digest(answer.HostToken), name, now)) return storeFailure();
    return ok(json::encode(answer));
}

// The store comes first: if the removal fails, the call ends with 500 before `dropDevice` runs,
// and a computer that is still registered is not cut off.
ServerResponse Service::Impl::removeDevice(const Call& call) {
    const std::string& deviceID = call.deviceID;
    auto removed = store->removeDevice(deviceID);
    if (!removed) return storeFailure();
    dropDevice(deviceID);
    return ok();
}

ServerResponse Service::Impl::invite(const Call& call) {
    const std::string& deviceID = call.deviceID;
    const int64_t now = call.now;
    auto invitation = newToken();
    if (!invitation) return noRandomness();
    // The option can shorten the lifetime but not stretch it past the constant. With an option of
    // 60000 that is below the constant, an invitation made at 1000000 expires at 1060000.
    InvitationAnswer answer{std::move(*invitation), now + std::min<int64_t>(options.invitationLifetime.count(),
                                                                kInvitationLifetimeMillis)};
    if (!store->addInvitation(digest(answer.Invitation), deviceID, answer.ExpiresAt)) return storeFailure();
    return ok(json::encode(answer));
}

ServerResponse Service::Impl::listPeers(const Call& call) {
    const std::string& deviceID = call.deviceID;
    auto rows = store->peers(deviceID);
    if (!rows) return storeFailure();
    // Counts start from the sessions of other nodes, fetched before the mutex is taken; the loop
    // below adds this node's own. Both are keyed by pairing ID.
    std::map<std::string, int64_t> active = nodes->sessionsElsewhere(deviceID);
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, session] : sessions) {
            // Only sessions with `attach` set count as active.
            if (session->deviceID == deviceID && session->attach) ++active[session->pairingID];
        }
    }
    PeerList list;
    for (const auto& row : *rows) {
        remote::Peer peer;
        peer.ID = row.pairingID;
        peer.Name = row.name;
        peer.CreatedAt = row.createdAt;
        peer.Platform = row.platform;
        peer.AppVersion = row.appVersion;
        peer.LastConnectedAt = row.lastConnectedAt;
        // A pairing without sessions has no entry yet, and the lookup creates one with 0.
        peer.ActiveSessions = active[row.pairingID];
        list.Peers.push_back(std::move(peer));
    }
    return ok(json::encode(list));
}

ServerResponse Service::Impl::revokePeer(const Call& call) {
    const std::string& deviceID = call.deviceID;
    const std::vector<std::string>& path = call.path;
    // The route fixes the path at 5 segments, so index 4, the "*" after "peers", exists.
    const std::string pairingID = lower(path[4]);
    if (!isDeviceID(pairingID)) return notFound();
    auto removed = store->removePairing(deviceID, pairingID);
    if (!removed) return storeFailure();
    // The store tells a missing pairing apart from a failure: false is 404, an error 500. Neither
    // reaches the two calls below, which act only on a pairing that was really removed.
    if (!*removed) return errorResponse(404, "No such paired phone");
    dropPairing(pairingID);
    peersChanged(deviceID);
    return ok();
}

ServerResponse Service::Impl::reportRoutes(const Call& call) {
    const ServerRequest& request = call.request;
    const std::string& deviceID = call.deviceID;
    const int64_t now = call.now;
    auto body = decodeBody<RouteReport>(request);
    if (!body) return badRequest("Expected a JSON object with \"addresses\" and \"port\"");
    // Five bytes are enough for the highest port, 65535, written in decimal.
    if (body->Addresses.size() > 256 || body->Port.size() > 5 || hasControlCharacters(body->Addresses))
        return badRequest("Invalid route report");
    if (!store->setRoutes(deviceID, body->Addresses, body->Port, now)) return storeFailure();
    return ok();
}

ServerResponse Service::Impl::deviceStatus(const Call& call) {
    const std::string& deviceID = call.deviceID;
    // The offline fault makes a connected computer report itself as offline; it cannot do the
    // reverse.
    StatusAnswer answer{online(deviceID) && !currentFaults().offline};
    return ok(json::encode(answer));
}

// For the load balancer and the operator: this node serves, and what it
// stands on answers. A read of a digest no key can have is the cheapest
// question the store must answer.
ServerResponse Service::Impl::health(const Call&) {
    bool serving = false;
    {
        // Held only to read the flag, so a slow store below does not block whoever else needs the
        // mutex.
        std::lock_guard lock(mutex);
        serving = !stopped;
    }
    // Whether the key exists does not matter: true and false both show that the store answers, and
    // only an error counts against it.
    const bool storeAnswers = store->setupKeyExists(digest("health")).has_value();
    const bool up = serving && storeAnswers && nodes->healthy();
    HealthAnswer answer{up ? "ok" : "unavailable", nodes->node()};
    // The status code carries the verdict as well as the body, so a load balancer need not parse
    // JSON.
    return jsonResponse(up ? 200 : 503, json::encode(answer));
}

// ---- phones ----

ServerResponse Service::Impl::pair(const Call& call) {
    const ServerRequest& request = call.request;
    const int64_t now = call.now;
    // The invitation is the credential of a pairing.
    const auto invitation = bearer(request);
    if (!invitation) return unauthorized();
    auto body = decodeBody<PairRequest>(request);
    if (!body) return badRequest("Expected a JSON object with \"deviceID\"");
    const std::string deviceID = lower(body->DeviceID);
    // A name that is empty or all blanks becomes "Phone", so the computer's list always has
    // something to show.
    const std::string name = trim(body->Name).empty() ? std::string("Phone") : trim(body->Name);
    if (!isDeviceID(deviceID)) return badRequest("Invalid device ID");
    if (name.size() > 80 || body->Platform.size() > 80 || body->AppVersion.size() > 80)
        return badRequest("The phone's name, platform and app version must have at most 80 bytes each");
    // The computer's owner reads these when deciding which phone to
    // remove: nothing in them may steer a terminal or reorder text.
    if (hasControlCharacters(name) || hasControlCharacters(body->Platform) ||
        hasControlCharacters(body->AppVersion))
        return badRequest("The phone's name, platform and app version must not hold control characters");
    // An empty token means a phone that is new to this service; one that is given must at least
    // have a token's form before the store is asked about it.
    if (!body->PhoneToken.empty() && !isToken(body->PhoneToken)) return unauthorized();
    auto phoneID = newID();
    auto pairingID = newID();
    if (!phoneID || !pairingID) return noRandomness();
    // A candidate row, prepared whether or not the phone is already known, because only `redeem`
    // finds that out. Its digest stays empty when the phone brought its own token.
    NewPhone fresh{std::move(*phoneID), "", name, body->Platform, body->AppVersion};
    std::string phoneToken;
    if (body->PhoneToken.empty()) {
        auto made = newToken();
        if (!made) return noRandomness();
        phoneToken = std::move(*made);
        fresh.tokenDigest = digest(phoneToken);
    }
    // Empty stands for "no known phone" and goes to `redeem` with the candidate row, so exactly
    // one of the two digests is filled.
    const std::string known = body->PhoneToken.empty() ? std::string() : digest(body->PhoneToken);
    // The invitation, the phone and the new pairing go to the store in one call; the handler does
    // no separate check of the invitation that could be out of date by the time of the write.
    auto redeemed = store->redeem(digest(*invitation), deviceID, known, fresh, *pairingID, now);
    if (!redeemed) return storeFailure();
    if (redeemed->result == RedeemResult::UnknownPhone) return unauthorized();
    if (redeemed->result == RedeemResult::InvalidInvitation)
        return errorResponse(403, "The pairing invitation is invalid, expired or already used");
    peersChanged(deviceID);
    // The pairing ID is the one the store reports, not the one generated above. The token is sent
    // only when a phone was created; a returning phone gets an empty string and keeps the token it
    // has.
    PairAnswer answer{redeemed->pairingID, deviceID, redeemed->deviceName,
                      redeemed->newPhone ? phoneToken : std::string()};
    return ok(json::encode(answer));
}

ServerResponse Service::Impl::listComputers(const Call& call) {
    const PhoneRow* phone = &call.phone;
    auto rows = store->computers(phone->id);
    if (!rows) return storeFailure();
    ComputerList list;
    // Whether a computer is online is asked for each row while the answer is built; it is not part
    // of the stored row.
    for (const auto& row : *rows) list.Computers.push_back(ListedComputer{row.pairingID, row.deviceID, row.name, online(row.deviceID)});
    return ok(json::encode(list));
}

ServerResponse Service::Impl::removePairing(const Call& call) {
    const PhoneRow* phone = &call.phone;
    const std::vector<std::string>& path = call.path;
    // A phone's routes start at index 2, so the "*" after "pairings" is at index 3.
    const std::string pairingID = lower(path[3]);
    if (!isDeviceID(pairingID)) return notFound();
    // The path names only the pairing. Looking it up together with the phone's ID yields the
    // computer, which the removal and the notice to it below both need.
    auto device = store->pairingDevice(phone->id, pairingID);
    if (!device) return storeFailure();
    if (!*device) return errorResponse(404, "No such pairing");
    // Only a store error matters here: a pairing that went away since the lookup is gone, as was
    // asked.
    auto removed = store->removePairing(**device, pairingID);
    if (!removed) return storeFailure();
    dropPairing(pairingID);
    peersChanged(**device);
    return ok();
}

ServerResponse Service::Impl::newJob(const Call& call) {
    const ServerRequest& request = call.request;
    const PhoneRow* phone = &call.phone;
    const int64_t now = call.now;
    auto body = decodeBody<JobRequest>(request);
    if (!body) return badRequest("Expected a JSON object with \"source\" and \"destination\"");
    // Lowered before they are compared, so one computer spelled in two cases is not taken for two.
    const std::string source = lower(body->Source), destination = lower(body->Destination);
    if (!isDeviceID(source) || !isDeviceID(destination) || source == destination)
        return badRequest("A copy job needs two different computers");
    // Each lookup gives this phone's pairing ID with that computer, or nothing when they are not
    // paired. The IDs go into the answer's two sides.
    auto sourcePeer = store->pairingOf(phone->id, source);
    auto destinationPeer = store->pairingOf(phone->id, destination);
    if (!sourcePeer || !destinationPeer) return storeFailure();
    if (!*sourcePeer || !*destinationPeer) return errorResponse(403, "Both computers must be paired with this phone");
    auto jobID = newJobID();
    auto ticket = newToken();
    if (!jobID || !ticket) return noRandomness();
    JobAnswer answer{std::move(*jobID), std::move(*ticket), JobSide{source, **sourcePeer},
                     JobSide{destination, **destinationPeer}};
    // As with other secrets, the row keeps the ticket's digest and only the answer carries the
    // ticket itself.
    const JobRow row{answer.JobID, phone->id, source, destination, digest(answer.Ticket)};
    // Before `addJob`, so that whatever this removes no longer counts towards the limit of
    // unfinished jobs.
    pruneJobs(now);
    auto added = store->addJob(row, now, options.maxUnfinishedJobs);
    if (!added) return storeFailure();
    // The same limit applies to the phone and to each computer; the two results differ only in
    // which one the message names.
    const std::string most = std::to_string(options.maxUnfinishedJobs);
    if (*added == AddJobResult::PhoneFull)
        return errorResponse(429, "This phone has " + most + " copy jobs that have not ended; wait for some to end");
    if (*added == AddJobResult::ComputerFull)
        return errorResponse(429, "One of the computers has " + most +
                                      " copy jobs that have not ended; wait for some to end");
    return ok(json::encode(answer));
}

// Reached only with the faults option on. These calls are outside the route table, so each checks
// its own length and method.
ServerResponse Service::Impl::admin(const ServerRequest& request, const std::vector<std::string>& path) {
    const size_t n = path.size();
    if (n == 3 && path[2] == "faults") {
        if (request.method == "PUT") {
            // Decoded into a fresh value first: a bad body leaves the faults in force untouched,
            // and a good one replaces the whole set.
            Faults next;
            if (!json::decode(request.body, next)) return badRequest("Expected the faults as a JSON object");
            // Released at the end of this branch, before `currentFaults` is called for the answer.
            std::lock_guard lock(mutex);
            faults = next;
        } else if (request.method != "GET") {
            return wrongMethod();
        }
        return ok(json::encode(currentFaults()));
    }
    if (n == 5 && path[2] == "devices" && path[4] == "drop") {
        if (request.method != "POST") return wrongMethod();
        // Unlike removing a device, this leaves its row and credential in the store. It answers
        // 200 whether or not there was anything to drop.
        dropDevice(lower(path[3]));
        return ok();
    }
    if (n == 5 && path[2] == "jobs" && path[4] == "close") {
        if (request.method != "POST") return wrongMethod();
        CloseRequest body;
        // A WebSocket close frame holds at most 125 bytes and the code takes 2 of them, which
        // leaves 123 for the reason. The range check also makes the cast to 16 bits below
        // lossless.
        if (!json::decode(request.body, body) || body.Code < 1000 || body.Code > 4999 || body.Reason.size() > 123)
            return badRequest("Expected {\"code\": 1000-4999, \"reason\": up to 123 bytes}");
        if (!closeJob(lower(path[3]), static_cast<uint16_t>(body.Code), body.Reason))
            return errorResponse(404, "No such job socket");
        return ok();
    }
    return notFound();
}

}  // namespace fenn::service
