#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "remote/hints.hpp"
#include "remote_fixture.hpp"

namespace fenn::remote {
namespace {

// After the prefix come 42 + 1 = 43 characters, the length of a SHA-256 digest in unpadded base64.
// The final plus sign belongs to the standard alphabet, not the URL-safe one.
const std::string kFingerprint = "SHA256:" + std::string(42, 'f') + "+";
const std::string kToken = std::string(43, 't');
const std::string kPeer = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Service stays empty here, yet Invite is expected to report the client's own address.
Settings registered() {
    return Settings{"", kDevice, kToken, "Desk PC", "alice", 22, kFingerprint};
}

// The padding around the name and account is there for the trimming test. DeviceID and HostToken
// stay unset because enrollment supplies them.
Settings entered() {
    Settings s;
    s.Name = "  Desk PC \t";
    s.Username = " alice ";
    s.Port = 2222;
    s.Fingerprint = kFingerprint;
    return s;
}

TEST_F(ServiceTest, EnrollChecksFieldsBeforeContactingTheService) {
    auto c = client();
    Context ctx;
    struct Case {
        const char* what;
        void (*mutate)(Settings&);
    };
    // Every row spoils one field of an otherwise valid form. The NUL row passes the length 6
    // explicitly; without it the string would stop at "ali" and be an acceptable account. Dropping
    // 7 characters removes exactly "SHA256:".
    const Case cases[] = {
        {"81-byte name", [](Settings& s) { s.Name = std::string(81, 'n'); }},
        {"blank name", [](Settings& s) { s.Name = "   "; }},
        {"empty account", [](Settings& s) { s.Username = ""; }},
        {"account with a line break", [](Settings& s) { s.Username = "ali\nce"; }},
        {"account with CR", [](Settings& s) { s.Username = "ali\rce"; }},
        {"account with NUL", [](Settings& s) { s.Username = std::string("ali\0ce", 6); }},
        {"129-byte account", [](Settings& s) { s.Username = std::string(129, 'u'); }},
        {"port 0", [](Settings& s) { s.Port = 0; }},
        {"fingerprint without prefix", [](Settings& s) { s.Fingerprint = s.Fingerprint.substr(7); }},
    };
    for (const auto& cs : cases) {
        Settings s = entered();
        cs.mutate(s);
        auto r = runSync(c->Enroll(ctx, kKey, s));
        ASSERT_FALSE(r) << cs.what;
        EXPECT_EQ(r.error().text(), "Check the computer name, SSH account, port, and host key") << cs.what;
    }
    // The setup key has 43 characters, so this one has 42. It must fail with the key's own
    // message, not the one for form fields.
    auto shortKey = runSync(c->Enroll(ctx, kKey.substr(1), entered()));
    ASSERT_FALSE(shortKey);
    EXPECT_EQ(shortKey.error().text(), "Invalid setup or connection key");
    // Checked last so that it covers all the refusals above: none of them opened a connection.
    EXPECT_EQ(server_->connectionsAccepted(), 0);
}

TEST_F(ServiceTest, EnrollTrimsAndTakesTheServiceAnswer) {
    route("POST /v1/devices", json(R"({"deviceID":")" + kDevice + R"(","hostToken":")" + kToken + R"(","extra":1})"));
    auto c = client();
    Context ctx;
    auto r = runSync(c->Enroll(ctx, "  " + kKey + "\n", entered()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Service, c->service());
    EXPECT_EQ(r->DeviceID, kDevice);
    EXPECT_EQ(r->HostToken, kToken);
    EXPECT_EQ(r->Name, "Desk PC");
    EXPECT_EQ(r->Username, "alice");
    EXPECT_EQ(r->Port, 2222);
    const auto req = server_->requests().at(0);
    // Only the trimmed name is sent; account, port and fingerprint stay on this side.
    EXPECT_EQ(req.body, R"({"name":"Desk PC"})");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);

    // These answers arrive with status 200, so the refusal has to come from checking the ID and
    // token themselves.
    for (const std::string& bad : {R"({"deviceID":"not-a-uuid","hostToken":")" + kToken + "\"}",
                                  R"({"deviceID":")" + kDevice + R"(","hostToken":"short"})", std::string("{}")}) {
        route("POST /v1/devices", json(bad));
        auto r2 = runSync(c->Enroll(ctx, kKey, entered()));
        ASSERT_FALSE(r2) << bad;
        EXPECT_EQ(r2.error().text(), "Invalid registration response");
    }
    // The body matches the last bad answer above, but the error now names the status, so a 403 is
    // reported ahead of any complaint about the body.
    route("POST /v1/devices", json("{}", 403));
    auto denied = runSync(c->Enroll(ctx, kKey, entered()));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "Connection service returned 403");
}

// The hint below a failed registration names the setup key only when the
// service refused the credential; the error's own words stay as they were.
TEST_F(ServiceTest, OnlyARefusedSetupKeyGetsTheSetupKeyHint) {
    auto c = client();
    for (const auto& [status, hinted] : {std::pair{401, true}, {403, true}, {400, false}, {404, false}, {500, false}}) {
        route("POST /v1/devices", json(R"({"error":"no"})", status));
        auto r = runSync(c->Enroll(Context(), kKey, entered()));
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.error().text(), "Connection service returned " + std::to_string(status));
        EXPECT_EQ(answerStatus(r.error()), status);
        EXPECT_EQ(setupKeyHint(r.error()).has_value(), hinted) << status;
        EXPECT_FALSE(r.error().isNotFound()) << status;
    }
    route("POST /v1/devices", json(R"({"deviceID":"x","hostToken":"y"})"));
    auto invalid = runSync(c->Enroll(Context(), kKey, entered()));
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(answerStatus(invalid.error()));
    EXPECT_FALSE(setupKeyHint(invalid.error()));
}

TEST_F(ServiceTest, InviteKeepsOnlyTokenAndExpiryFromTheService) {
    // Nine minutes is inside the ten-minute limit and leaves a minute of slack; the eleven-minute
    // answer further down is outside it.
    const int64_t expires = nowMillis() + 9 * 60 * 1000;
    route("POST /v1/devices/" + kDevice + "/invitations",
          json(R"({"version":7,"service":"https://evil.example","deviceID":"00000000-0000-0000-0000-000000000000",)"
               R"("invitation":")" + kToken + R"(","expiresAt":)" + std::to_string(expires) +
               R"(,"name":"x","username":"root","fingerprint":"SHA256:x"})"));
    auto c = client();
    Context ctx;
    auto inv = runSync(c->Invite(ctx, registered()));
    ASSERT_TRUE(inv) << inv.error().text();
    // The answer claimed version 7 and a different service, device, name, account and fingerprint.
    // Each must be ignored in favour of the client's and the registered settings' values, or the
    // service could redirect a pairing.
    EXPECT_EQ(inv->Version, 1);
    EXPECT_EQ(inv->Service, c->service());
    EXPECT_EQ(inv->DeviceID, kDevice);
    EXPECT_EQ(inv->Invitation, kToken);
    EXPECT_EQ(inv->ExpiresAt, expires);
    EXPECT_EQ(inv->Name, "Desk PC");
    EXPECT_EQ(inv->Username, "alice");
    EXPECT_EQ(inv->Fingerprint, kFingerprint);
    EXPECT_TRUE(server_->requests().at(0).body.empty());

    route("POST /v1/devices/" + kDevice + "/invitations",
          json(R"({"invitation":")" + kToken + R"(","expiresAt":)" + std::to_string(nowMillis() + 11 * 60 * 1000) + "}"));
    auto far = runSync(c->Invite(ctx, registered()));
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().text(), "Invalid or expired pairing invitation");
}

TEST(PairingText, LifetimeAndRoundTrip) {
    const int64_t now = 1'700'000'000'000;
    Invitation inv{1, "https://relay.example.com:8443", kDevice, kToken, now + 600000, "Desk <PC> & co", "alice",
                   kFingerprint};
    auto code = Code(inv, now);
    ASSERT_TRUE(code) << code.error().text();
    ASSERT_TRUE(code->starts_with("fenn://pair#"));
    const std::string payload = code->substr(12);
    EXPECT_EQ(payload.find_first_of("=+/"), std::string::npos);
    auto bytes = base64Decode(payload, Base64::UrlRaw);
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_TRUE(text.starts_with(R"({"version":1,"service":"https://relay.example.com:8443","deviceID":)"));
    Invitation back;
    ASSERT_TRUE(json::decode(text, back));
    // Comparing the two encodings covers every encoded field at once, including the name with its
    // angle brackets and ampersand.
    EXPECT_EQ(json::encode(back), json::encode(inv));

    struct Case {
        int64_t expiresAt;
        bool ok;
    };
    // The accepted range is now < expiresAt <= now + 600000: one millisecond left passes, zero
    // does not, and 600001 is already too long.
    for (const Case c : {Case{now + 600000, true}, Case{now + 601000, false}, Case{now + 600001, false},
                         Case{now + 1, true}, Case{now, false}, Case{now - 1, false}}) {
        inv.ExpiresAt = c.expiresAt;
        auto r = Code(inv, now);
        EXPECT_EQ(r.has_value(), c.ok) << c.expiresAt - now;
        if (!r) {
            EXPECT_EQ(r.error().text(), "Invalid or expired pairing invitation");
        }
    }
    // The loop above left an expired time behind. Without this reset the cases below would fail
    // for that reason and prove nothing about their fields.
    inv.ExpiresAt = now + 1000;
    // The unary plus turns each lambda into a plain function pointer, giving the braced list a
    // single element type.
    for (auto breakIt : {+[](Invitation& i) { i.DeviceID = "x"; }, +[](Invitation& i) { i.Invitation = "x"; },
                         +[](Invitation& i) { i.Fingerprint = "SHA256:"; }}) {
        Invitation bad = inv;
        breakIt(bad);
        EXPECT_FALSE(Code(bad, now));
    }
}

TEST_F(ServiceTest, PhonesRevokeAndRemove) {
    route("GET /v1/devices/" + kDevice + "/peers",
          json(R"({"peers":[{"id":")" + kPeer + R"(","name":"Phone","createdAt":5,"platform":"iOS",)"
               R"("appVersion":"1.2","lastConnectedAt":0,"activeSessions":2,"other":true}]})"));
    route("DELETE /v1/devices/" + kDevice + "/peers/" + kPeer, test::CannedResponse{.status = 204});
    route("DELETE /v1/devices/" + kDevice, test::CannedResponse{.status = 200, .body = "not json"});
    auto c = client();
    Context ctx;
    auto peers = runSync(c->Peers(ctx, registered()));
    ASSERT_TRUE(peers) << peers.error().text();
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0].Name, "Phone");
    EXPECT_EQ((*peers)[0].ActiveSessions, 2);
    EXPECT_TRUE(runSync(c->Revoke(ctx, kPeer, registered())));
    EXPECT_TRUE(runSync(c->Remove(ctx, registered())));
    // Taken after the successful calls, so the later comparison shows that malformed IDs were
    // refused before any request went out. An ID such as "../x" would otherwise change the request
    // path.
    const int before = server_->requestsReceived();
    for (const std::string& bad : {std::string(""), std::string("../x"), kPeer + "\n"}) {
        auto st = runSync(c->Revoke(ctx, bad, registered()));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "Choose a paired phone");
    }
    Settings broken = registered();
    broken.DeviceID = "../../v1/other";
    EXPECT_FALSE(runSync(c->Remove(ctx, broken)));
    EXPECT_FALSE(runSync(c->Peers(ctx, broken)));
    EXPECT_EQ(server_->requestsReceived(), before);
    // Well formed but unrouted, so it does reach the server and gets the 404. It has to follow the
    // count check, since it adds a request.
    auto missing = runSync(c->Revoke(ctx, "7c9e6679-7425-40de-944b-e07fc1f90ae8", registered()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Connection service returned 404");
}

}  // namespace
}  // namespace fenn::remote
