#include <fstream>
#include <sstream>

#include "core/context_async.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/clock.hpp"
#include "service_fixture.hpp"
#include "support/test_ca.hpp"
#include "support/test_computer.hpp"

namespace fenn::service {
namespace {

INSTANTIATE_TEST_SUITE_P(Stores, ServiceOnStore, kBothStores, storeName);
INSTANTIATE_TEST_SUITE_P(Stores, JobOnStore, kBothStores, storeName);

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

TEST_P(ServiceOnStore, TheCompanionsClientRegistersInvitesListsRevokesAndRemoves) {
    const remote::Settings computer = enroll("  Office PC  ");
    ASSERT_TRUE(isDeviceID(computer.DeviceID));
    EXPECT_EQ(computer.Name, "Office PC");

    auto invitation = run(client_->Invite(Context(), computer));
    ASSERT_TRUE(invitation) << invitation.error().text();
    EXPECT_TRUE(remote::Code(*invitation));
    // Short of the 10 minutes computers accept, so that one whose clock
    // lags the service's by up to 30 seconds still takes it.
    const int64_t ahead = invitation->ExpiresAt - nowMillis();
    EXPECT_GT(ahead, 565000);
    EXPECT_LE(ahead, 570000);
    EXPECT_TRUE(remote::Code(*invitation, nowMillis() - 29000)) << "a computer 29 s behind";
    auto none = run(client_->Peers(Context(), computer));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());

    const Paired phone = pair(computer);
    EXPECT_TRUE(isToken(phone.PhoneToken));
    EXPECT_EQ(phone.Name, "Office PC");
    auto peers = run(client_->Peers(Context(), computer));
    ASSERT_TRUE(peers && peers->size() == 1);
    EXPECT_EQ((*peers)[0].ID, phone.PairingID);
    EXPECT_EQ((*peers)[0].Name, "Pixel");
    EXPECT_EQ((*peers)[0].Platform, "android");
    EXPECT_GT((*peers)[0].CreatedAt, 0);

    // Credentials exist only as digests in the store, neither as they are
    // nor in hex (as PostgreSQL shows bytes).
    const std::string stored = storedBytes();
    ASSERT_NE(stored.find(phone.PairingID), std::string::npos) << "the store's contents were not read";
    for (const std::string& secret : {computer.HostToken, setupKey_, phone.PhoneToken, invitation->Invitation}) {
        EXPECT_EQ(stored.find(secret), std::string::npos);
        EXPECT_EQ(stored.find(hex(secret)), std::string::npos);
    }

    ASSERT_TRUE(run(client_->Revoke(Context(), phone.PairingID, computer)));
    auto after = run(client_->Peers(Context(), computer));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    auto again = run(client_->Revoke(Context(), phone.PairingID, computer));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Connection service returned 404");

    ASSERT_TRUE(run(client_->Remove(Context(), computer)));
    auto gone = run(client_->Peers(Context(), computer));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "Connection service returned 401");
}

TEST_P(ServiceOnStore, BadCredentialsAreRefusedAndChangeNothing) {
    const remote::Settings computer = enroll("PC");
    const remote::Settings other = enroll("Other");
    const Paired phone = pair(computer);
    const std::string d = "/v1/devices/" + computer.DeviceID;
    const std::string unknownToken = std::string(43, 'Q');

    struct Call {
        std::string method, path;
        std::optional<std::string> body;
    };
    const std::vector<Call> calls = {
        {"POST", "/v1/devices", R"({"name":"Intruder"})"},
        {"POST", d + "/invitations", {}},
        {"GET", d + "/peers", {}},
        {"DELETE", d + "/peers/" + phone.PairingID, {}},
        {"DELETE", d, {}},
        {"PUT", d + "/routes", R"({"addresses":"10.0.0.9","port":"2222"})"},
        {"GET", d + "/status", {}},
        {"GET", "/v1/phone/computers", {}},
        {"POST", "/v1/phone/jobs", R"({"source":"a","destination":"b"})"},
        {"DELETE", "/v1/phone/pairings/" + phone.PairingID, {}},
    };
    struct Credential {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Credential> credentials = {
        {"missing", {}},
        {"not a bearer", {{"Authorization", "Basic " + computer.HostToken}}},
        {"malformed", {{"Authorization", "Bearer short"}}},
        {"unknown", {{"Authorization", "Bearer " + unknownToken}}},
        // The setup key opens registration only.
        {"setup key", {{"Authorization", "Bearer " + setupKey_}}},
    };
    for (const auto& call : calls) {
        for (const auto& credential : credentials) {
            if (credential.name == "setup key" && call.path == "/v1/devices") continue;
            SCOPED_TRACE(call.method + " " + call.path + " with " + credential.name + " credentials");
            auto answer = this->call(call.method, call.path, "", call.body, credential.headers);
            EXPECT_EQ(answer.status, 401) << answer.body;
        }
    }
    // A good credential of another computer, and a computer that does not
    // exist, are refused as well; a malformed device ID names nothing.
    EXPECT_EQ(call("GET", d + "/peers", other.HostToken).status, 403);
    EXPECT_EQ(call("DELETE", d, other.HostToken).status, 403);
    EXPECT_EQ(call("GET", "/v1/devices/0f8fad5b-d9cb-469f-a165-70867728950e/peers", computer.HostToken).status, 403);
    EXPECT_EQ(call("GET", "/v1/devices/not-a-device/peers", computer.HostToken).status, 404);

    // Nothing changed: the computer, its phone and the phone's view remain.
    auto peers = run(client_->Peers(Context(), computer));
    ASSERT_TRUE(peers) << peers.error().text();
    EXPECT_EQ(peers->size(), 1u);
    auto computers = call("GET", "/v1/phone/computers", phone.PhoneToken);
    EXPECT_EQ(computers.status, 200);
    EXPECT_NE(computers.body.find(computer.DeviceID), std::string::npos);
    EXPECT_EQ(computers.body.find("Intruder"), std::string::npos);
}

// The router answers by path first, then the caller, then the method: a
// path nobody serves is 404 whoever asks, a computer's or a phone's route
// checks its credential before its method, and the two open routes check
// their method before the setup key or invitation they take.
TEST_P(ServiceOnStore, CallsAreAnsweredByPathCallerAndMethodInThatOrder) {
    const remote::Settings computer = enroll("PC");
    const Paired phone = pair(computer);
    const std::string d = "/v1/devices/" + computer.DeviceID;
    struct Case {
        std::string method, path, token;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/v1/nothing", "", 404},
        {"GET", "/v1/devices", "", 405},
        {"GET", "/v1/pairings", "", 405},
        {"GET", "/v1/pairings/x", "", 404},
        {"GET", "/v1/phone", phone.PhoneToken, 404},
        {"DELETE", "/v1/devices/not-a-device", computer.HostToken, 404},
        {"POST", d + "/peers", "", 401},
        {"POST", d + "/peers", computer.HostToken, 405},
        {"GET", d, computer.HostToken, 405},
        {"GET", d + "/unknown", computer.HostToken, 404},
        {"GET", d + "/peers/x/y", computer.HostToken, 404},
        {"DELETE", d + "/peers/not-a-pairing", computer.HostToken, 404},
        {"GET", d + "/status", computer.HostToken, 200},
        {"GET", "/v1/phone/unknown", "", 401},
        {"GET", "/v1/phone/unknown", phone.PhoneToken, 404},
        {"POST", "/v1/phone/computers", phone.PhoneToken, 405},
        {"GET", "/v1/phone/pairings/" + phone.PairingID, phone.PhoneToken, 405},
        {"GET", "/v1/phone/computers", phone.PhoneToken, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(call(c.method, c.path, c.token).status, c.status);
    }
}

TEST_P(ServiceOnStore, TheHealthEndpointNamesTheNodeAndNeedsNoCredential) {
    ServiceOptions options;
    options.node = "edge-1";
    startService(options);
    const Answer health = call("GET", "/v1/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"node\":\"edge-1\"}");
    EXPECT_EQ(call("POST", "/v1/health").status, 405);
    EXPECT_EQ(call("GET", "/v1/health/x").status, 404);

    ServiceOptions bad;
    bad.node = "Not A Name";
    bad.dataDirectory = dir_ + "/data";
    bad.store = store_;
    auto refused = Service::start(io_.get_executor(), bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("node name"), std::string::npos) << refused.error().text();
}

TEST_P(ServiceOnStore, InvitationsAreSingleUseBoundToTheirComputerAndExpire) {
    ServiceOptions options;
    options.invitationLifetime = 1500ms;
    startService(options);
    const remote::Settings computer = enroll("PC");
    const remote::Settings second = enroll("Laptop");

    const std::string invitation = invite(computer);
    // Bound to its computer; an unknown phone token spends nothing.
    EXPECT_EQ(redeem(invitation, second.DeviceID).status, 403);
    EXPECT_EQ(redeem(invitation, computer.DeviceID, std::string(43, 'Z')).status, 401);
    EXPECT_EQ(redeem("not-a-token", computer.DeviceID).status, 401);
    EXPECT_EQ(redeem(std::string(43, 'Y'), computer.DeviceID).status, 403);
    // Texts the computer's owner will read must not steer a terminal or
    // reorder text; a refusal spends nothing.
    for (const std::string fields : {R"("name":"\u001b[2KEve")", R"("name":"a\nb")", R"("platform":"iOS\u202e")",
                                     R"("appVersion":"\u009b2J")", R"("name":"\u2066x")"}) {
        const std::string body = "{\"deviceID\":\"" + computer.DeviceID + "\"," + fields + "}";
        EXPECT_EQ(call("POST", "/v1/pairings", invitation, body).status, 400) << fields;
    }
    EXPECT_EQ(call("POST", "/v1/devices", setupKey_, R"({"name":"PC\u0007"})").status, 400);
    auto first = redeem(invitation, computer.DeviceID, "", "Bj\u00f6rn's \u201cPixel\u201d");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(redeem(invitation, computer.DeviceID).status, 403);  // reused

    // The same phone pairs with a second computer under its token.
    Paired phone;
    ASSERT_TRUE(json::decode(first.body, phone));
    auto more = redeem(invite(second), second.DeviceID, phone.PhoneToken);
    ASSERT_EQ(more.status, 200) << more.body;
    EXPECT_EQ(more.body.find("phoneToken"), std::string::npos);
    auto computers = call("GET", "/v1/phone/computers", phone.PhoneToken);
    EXPECT_NE(computers.body.find(computer.DeviceID), std::string::npos);
    EXPECT_NE(computers.body.find(second.DeviceID), std::string::npos);

    const std::string late = invite(computer);
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(redeem(late, computer.DeviceID).status, 403);
    auto peers = run(client_->Peers(Context(), computer));
    ASSERT_TRUE(peers);
    EXPECT_EQ(peers->size(), 1u);
}

TEST_P(ServiceOnStore, OversizedMessagesAreRefused) {
    const remote::Settings computer = enroll("PC");
    const std::string big = R"({"name":")" + std::string(70000, 'n') + "\"}";
    EXPECT_EQ(call("POST", "/v1/devices", setupKey_, big).status, 413);
    const std::string routes = R"({"addresses":")" + std::string(65537, '1') + R"(","port":"22"})";
    EXPECT_EQ(call("PUT", "/v1/devices/" + computer.DeviceID + "/routes", computer.HostToken, routes).status, 413);
    EXPECT_EQ(call("POST", "/v1/devices", setupKey_, R"({"name":")" + std::string(81, 'n') + "\"}").status, 400);
    EXPECT_EQ(call("POST", "/v1/devices", setupKey_, "not json").status, 400);

    // A message over 64 KiB on a socket ends it.
    auto control = dial("/v1/control/" + computer.DeviceID, computer.HostToken);
    ASSERT_TRUE(control) << control.error().text();
    auto ready = read(**control);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->payload, "ready");
    // The service drops the connection as soon as it sees the size, so
    // the write itself may already fail.
    (void)write(**control, true, std::string(net::kMaxMessageBytes + 1, 'x'));
    auto end = read(**control);
    ASSERT_FALSE(end);
    EXPECT_FALSE(is(end.error(), errDeadlineExceeded)) << end.error().text();
}

TEST_P(JobOnStore, BothSidesGetReadyAndBinaryMessagesPassUnchanged) {
    prepare();
    // Refused before any socket opens.
    struct Refusal {
        std::string name;
        Dial dial;
        int status;
    };
    Dial wrongTicket = sourceDial();
    wrongTicket.ticket = std::string(43, 'T');
    Dial noTicket = sourceDial();
    noTicket.ticket = "";
    Dial wrongOther = sourceDial();
    wrongOther.other = source_.DeviceID;
    Dial wrongRole = sourceDial();
    wrongRole.role = "destination";
    Dial wrongPeer = sourceDial();
    wrongPeer.peer = job_.Destination.PeerID;
    Dial otherComputer = destinationDial();
    otherComputer.role = "source";
    otherComputer.other = destination_.DeviceID;
    const std::vector<Refusal> refusals = {{"wrong ticket", wrongTicket, 403},   {"no ticket", noTicket, 403},
                                           {"wrong other device", wrongOther, 403}, {"wrong role", wrongRole, 403},
                                           {"wrong peer", wrongPeer, 403},      {"other computer as source", otherComputer, 403}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto socket = dialJob(r.dial);
        ASSERT_FALSE(socket);
        EXPECT_EQ(net::handshakeStatusOf(socket.error()), r.status) << socket.error().text();
    }
    auto unknownJob = dialJob(sourceDial(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_FALSE(unknownJob);
    EXPECT_EQ(net::handshakeStatusOf(unknownJob.error()), 404);

    auto [source, destination] = connectPair();
    ASSERT_TRUE(source && destination);
    // A third dial of either side is refused while both are there.
    for (const Dial& d : {sourceDial(), destinationDial()}) {
        auto third = dialJob(d);
        ASSERT_FALSE(third);
        EXPECT_EQ(net::handshakeStatusOf(third.error()), 409);
    }

    std::string random(net::kMaxMessageBytes, '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 131) ^ (i >> 8));
    const std::vector<std::string> payloads = {"", std::string("\0\x01\xff", 3), random, "last"};
    for (auto [from, to] : {std::pair{source.get(), destination.get()}, std::pair{destination.get(), source.get()}}) {
        for (const auto& p : payloads) ASSERT_TRUE(write(*from, true, p));
        for (const auto& p : payloads) {
            auto got = read(*to);
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_TRUE(got->binary);
            EXPECT_EQ(got->payload, p);
        }
    }

    // A proper close by one side reaches the other.
    ASSERT_TRUE(run(source->close(Context(), 1000, "done")));
    expectClosedWith(*destination, 1000, "done");

    // A later attempt of the same job pairs again.
    auto [again, peer] = connectPair();
    EXPECT_TRUE(again && peer);
}

TEST_P(JobOnStore, TheRelayAllowanceClosesJobSocketsWith1008) {
    ServiceOptions options;
    options.relayAllowance = 200000;
    startService(options);
    prepare();
    auto [source, destination] = connectPair();
    ASSERT_TRUE(source && destination);
    const std::string chunk(60000, 'c');
    int forwarded = 0;
    for (int i = 0; i < 10; ++i) {
        if (!write(*source, true, chunk)) break;
        auto got = read(*destination);
        if (!got) break;
        ++forwarded;
    }
    EXPECT_EQ(forwarded, 3);  // the fourth would pass 200,000 bytes
    for (auto* s : {source.get(), destination.get()}) expectClosedWith(*s, 1008, "Relay allowance reached");
    // Spent for the month: a new dial is closed the same way at once.
    auto next = dialJob(sourceDial());
    ASSERT_TRUE(next) << next.error().text();
    expectClosedWith(**next, 1008, "Relay allowance reached");
}

TEST_P(ServiceOnStore, SessionsRelayBetweenPhoneAndComputerAndEndWithThePairing) {
    ServiceOptions options;
    options.attachTimeout = 500ms;
    startService(options);
    const remote::Settings computer = enroll("PC");
    const std::string sessionPath = "/v1/phone/sessions/" + computer.DeviceID;

    Paired phone = pair(computer);
    // Offline computer: refused before the socket opens.
    auto offline = dial(sessionPath, phone.PhoneToken);
    ASSERT_FALSE(offline);
    EXPECT_EQ(net::handshakeStatusOf(offline.error()), 503);

    auto started = test::TestComputer::start(service_->url(), computer.DeviceID, computer.HostToken);
    ASSERT_TRUE(started) << started.error().text();
    auto& echo = *started;
    auto status = call("GET", "/v1/devices/" + computer.DeviceID + "/status", computer.HostToken);
    EXPECT_EQ(status.body, R"({"online":true})");

    auto session = dial(sessionPath, phone.PhoneToken);
    ASSERT_TRUE(session) << session.error().text();
    auto ready = read(**session);
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(ready->payload, "ready");
    const std::string bytes("SSH-2.0-test\r\n\0\xff", 16);
    ASSERT_TRUE(write(**session, true, bytes));
    auto back = read(**session);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->binary);
    EXPECT_EQ(back->payload, bytes);
    auto peers = run(client_->Peers(Context(), computer));
    ASSERT_TRUE(peers && peers->size() == 1);
    EXPECT_EQ((*peers)[0].ActiveSessions, 1);
    EXPECT_GT((*peers)[0].LastConnectedAt, 0);

    // Someone else's phone cannot reach this computer.
    const remote::Settings stranger = enroll("Stranger");
    const Paired strangerPhone = pair(stranger);
    auto foreign = dial(sessionPath, strangerPhone.PhoneToken);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(net::handshakeStatusOf(foreign.error()), 404);

    // Revoking the pairing ends the session and tells the computer.
    const size_t before = echo->controlMessages().size();
    ASSERT_TRUE(run(client_->Revoke(Context(), phone.PairingID, computer)));
    EXPECT_FALSE(read(**session));
    ASSERT_TRUE(echo->waitForMessages(before + 1, 5s));
    EXPECT_EQ(echo->controlMessages().back(), "peersChanged");
    EXPECT_EQ(call("GET", "/v1/phone/computers", phone.PhoneToken).body, R"({"computers":[]})");
    auto revoked = dial(sessionPath, phone.PhoneToken);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(net::handshakeStatusOf(revoked.error()), 404);

    // Removing the computer ends its control socket.
    ASSERT_TRUE(run(client_->Remove(Context(), computer)));
    for (int i = 0; i < 100 && !echo->controlEnded(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(echo->controlEnded());
}

TEST_P(ServiceOnStore, APhoneWaitsOnlySoLongForTheComputerToAttach) {
    ServiceOptions options;
    options.attachTimeout = 300ms;
    startService(options);
    const remote::Settings computer = enroll("PC");
    const Paired phone = pair(computer);
    // A computer that never answers session requests.
    auto control = dial("/v1/control/" + computer.DeviceID, computer.HostToken);
    ASSERT_TRUE(control);
    ASSERT_TRUE(read(**control));
    auto session = dial("/v1/phone/sessions/" + computer.DeviceID, phone.PhoneToken);
    ASSERT_TRUE(session) << session.error().text();
    auto request = read(**control);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->payload.starts_with("{\"sessionID\":\""));
    expectClosedWith(**session, 1011);
    // Too late: the session is gone.
    struct Req {
        std::string SessionID;
        std::string PairingID;
        static constexpr auto jsonFields() {
            return std::tuple{json::field<&Req::SessionID>("sessionID"), json::field<&Req::PairingID>("pairingID")};
        }
    } req;
    ASSERT_TRUE(json::decode(request->payload, req));
    // The computer learns which of its phones asks.
    EXPECT_EQ(req.PairingID, phone.PairingID);
    auto late = dial("/v1/attach/" + computer.DeviceID + "/" + req.SessionID, computer.HostToken);
    ASSERT_FALSE(late);
    EXPECT_EQ(net::handshakeStatusOf(late.error()), 404);
}

TEST_P(JobOnStore, FaultsAreInjectedOnlyWhenEnabled) {
    EXPECT_EQ(call("PUT", "/v1/admin/faults", "", R"({"offline":true})").status, 404);
    ServiceOptions options;
    options.faults = true;
    startService(options);
    prepare();
    const std::string control = "/v1/control/" + source_.DeviceID;
    auto setFaults = [&](const std::string& faults) {
        auto answer = call("PUT", "/v1/admin/faults", "", faults);
        ASSERT_EQ(answer.status, 200) << answer.body;
    };

    setFaults(R"({"refuseWebSockets":503})");
    auto refused = dial(control, source_.HostToken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(net::handshakeStatusOf(refused.error()), 503);

    setFaults(R"({"withholdReady":true})");
    auto silent = dial(control, source_.HostToken);
    ASSERT_TRUE(silent);
    auto nothing = read(**silent, 500ms);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(is(nothing.error(), errDeadlineExceeded));

    setFaults(R"({"readyDelayMs":400})");
    const auto start = std::chrono::steady_clock::now();
    auto slow = dial(control, source_.HostToken);
    ASSERT_TRUE(slow);
    auto late = read(**slow);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->payload, "ready");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

    setFaults(R"({"offline":true})");
    EXPECT_EQ(call("GET", "/v1/devices/" + source_.DeviceID + "/status", source_.HostToken).body, R"({"online":false})");

    setFaults(R"({"redirect":"http://127.0.0.1:1/elsewhere"})");
    auto redirected = run(client_->Peers(Context(), source_));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().text(), "Connection service returned 302");

    setFaults(R"({"oversizedBody":true})");
    auto oversized = run(client_->Peers(Context(), source_));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().text(), "Service response is too large");

    setFaults("{}");
    // Dropping a computer's sockets ends its control socket at once.
    EXPECT_EQ(call("POST", "/v1/admin/devices/" + source_.DeviceID + "/drop").status, 200);
    EXPECT_FALSE(read(**slow));

    // Closing a job socket with a chosen code and reason.
    auto [a, b] = connectPair();
    ASSERT_TRUE(a && b);
    auto closed = call("POST", "/v1/admin/jobs/" + job_.JobID + "/close", "", R"({"code":1008,"reason":"Relay allowance reached"})");
    EXPECT_EQ(closed.status, 200) << closed.body;
    for (auto* s : {a.get(), b.get()}) expectClosedWith(*s, 1008, "Relay allowance reached");
}

TEST_P(ServiceOnStore, HttpsWithTheGivenCertificate) {
    auto ca = test::TestCA::create();
    ASSERT_TRUE(ca) << ca.error().text();
    (*ca)->trustProcessWide();
    auto cert = (*ca)->issue({"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text();
    ServiceOptions options;
    options.certFile = cert->certFile;
    options.keyFile = cert->keyFile;
    startService(options);
    ASSERT_TRUE(service_->url().starts_with("https://127.0.0.1:"));
    const remote::Settings computer = enroll("Secure");
    ASSERT_TRUE(isDeviceID(computer.DeviceID));
    net::WebSocketOptions wsOptions;
    wsOptions.proxy = std::nullopt;
    const std::string url = "wss" + service_->url().substr(5) + "/v1/control/" + computer.DeviceID;
    net::Headers headers{{"Authorization", "Bearer " + computer.HostToken}};
    auto control = run(net::WebSocket::dial(Context(), url, headers, wsOptions));
    ASSERT_TRUE(control) << control.error().text();
    auto ready = read(**control);
    ASSERT_TRUE(ready) << ready.error().text();
    EXPECT_EQ(ready->payload, "ready");
}

}  // namespace
}  // namespace fenn::service
