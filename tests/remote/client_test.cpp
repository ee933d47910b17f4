/*
 * Drives the connection-service client through its public calls and checks what reaches the other
 * end as well as what the caller gets back. Most tests use the ServiceTest fixture: they route
 * canned answers, run Request to its end with runSync, then look at the error text and at what the
 * server recorded. Tests that need a particular host name, raw bytes on the wire, or TLS build
 * their own client and server instead. A recurring rule is that errors are fixed sentences
 * compared word for word, so rewording one in the client breaks these tests. Connection counts
 * serve as proof that nothing was sent, or that a connection was reused.
 */
#include <cstdlib>

#include "remote/hints.hpp"
#include "remote_fixture.hpp"
#include "support/raw_server.hpp"
#include "support/connect_proxy.hpp"
#include "support/test_ca.hpp"

namespace fenn::remote {
namespace {

// Target for decoded answers. Client::into(a) fills it from the body, while passing nullptr
// instead leaves the body undecoded.
struct Answer {
    std::string Value;
    // Ties the member Value to the JSON key "value". The key, not the member name, is what the
    // wrong-type check further down looks for in the error text.
    static constexpr auto jsonFields() { return std::tuple{json::field<&Answer::Value>("value")}; }
};

TEST(ClientNew, AddressNormalisation) {
    // One address and its outcome: either `service` holds the normalised form, or it is empty and
    // `error` holds the exact refusal.
    struct Case {
        std::string address;
        std::string service;  // empty: refused with `error`
        std::string error;
    };
    const std::string enter = "Enter the connection service's HTTPS address";
    const std::string https = "The connection service requires HTTPS";
    const std::string port = "Invalid connection service port";
    const Case cases[] = {
        {"  https://Relay.Example.COM:8443/ \t", "https://Relay.Example.COM:8443", ""},
        {"HTTPS://relay.example.com", "https://relay.example.com", ""},
        {"https://relay.example.com:443", "https://relay.example.com:443", ""},
        {"http://localhost:8080", "http://localhost:8080", ""},
        {"http://127.0.0.1", "http://127.0.0.1", ""},
        {"http://[::1]:9000/", "http://[::1]:9000", ""},
        {"http://[::1]", "http://[::1]", ""},
        {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443", ""},
        {"http://192.168.1.10", "", https},
        {"http://10.0.0.1:80", "", https},
        {"http://relay.example.com", "", https},
        {"ftp://relay.example.com", "", https},
        {"https://relay.example.com/v1", "", enter},
        {"https://relay.example.com?", "", enter},
        {"https://relay.example.com/?a=b", "", enter},
        {"https://relay.example.com#top", "", enter},
        {"https://user@relay.example.com", "", enter},
        {"https://@relay.example.com", "", enter},
        {"https://", "", enter},
        {"relay.example.com", "", enter},
        {"", "", enter},
        {"https://relay.example.com:abc", "", enter},
        {"https://relay.example.com:443x", "", enter},
        {"https://relay.example.com:0", "", port},
        {"https://relay.example.com:65536", "", port},
        {"https://relay.example.com:99999999999", "", port},
        {"https://relay.example.com:65535", "https://relay.example.com:65535", ""},
    };
    for (const auto& c : cases) {
        auto client = Client::New(c.address);
        if (c.service.empty()) {
            // ASSERT stops at the first row with the wrong outcome, because the lines after it
            // read either the error or the client, and just one of them exists.
            ASSERT_FALSE(client) << c.address;
            EXPECT_EQ(client.error().text(), c.error) << c.address;
        } else {
            ASSERT_TRUE(client) << c.address << ": " << client.error().text();
            EXPECT_EQ((*client)->service(), c.service);
        }
    }
}

TEST_F(ServiceTest, RequestChecksKeyAndPathBeforeSendingAnything) {
    auto c = client();
    Context ctx;
    // The first three pairs spoil the key (one character short, a trailing newline, empty) and
    // keep a good path; the last four keep the key and spoil the path (other version, query,
    // fragment, no leading slash). Spoiling one half at a time shows that each check works by
    // itself.
    const std::pair<std::string, std::string> bad[] = {
        {kKey.substr(1), "/v1/devices"},   {kKey + "\n", "/v1/devices"},  {"", "/v1/devices"},
        {kKey, "/v2/devices"},             {kKey, "/v1/devices?x=1"},    {kKey, "/v1/devices#f"},
        {kKey, "v1/devices"},
    };
    for (const auto& [key, path] : bad) {
        auto st = runSync(c->Request(ctx, "GET", path, key, std::nullopt, nullptr));
        ASSERT_FALSE(st) << path;
        // The same sentence covers a bad key and a bad path, so the text does not tell the caller
        // which of the two was refused.
        EXPECT_EQ(st.error().text(), "Invalid setup or connection key");
    }
    // Zero accepted connections is the real point: the checks run before the client even connects,
    // so a malformed key does not leave the process.
    EXPECT_EQ(server_->connectionsAccepted(), 0);
}

TEST_F(ServiceTest, HeadersOnEveryRequest) {
    route("GET /v1/x", json(R"({"value":"ok"})"));
    // A 201 without a body counts as success here because the POST below passes nullptr and so
    // asks for no decoding.
    route("POST /v1/y", test::CannedResponse{.status = 201});
    auto c = client();
    Context ctx;
    Answer a;
    ASSERT_TRUE(runSync(c->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, Client::into(a))));
    EXPECT_EQ(a.Value, "ok");
    ASSERT_TRUE(runSync(c->Request(ctx, "POST", "/v1/y", kKey, std::string(R"({"name":"pc"})"), nullptr)));
    const auto reqs = server_->requests();
    // runSync finishes one request before the next starts, so reqs[0] is the GET and reqs[1] the
    // POST. The size is asserted first because both are indexed below.
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
        // Content-Type is expected on the GET too, although it carries no body.
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].body, R"({"name":"pc"})");
    // {"name":"pc"} is 13 bytes: two braces, six for "name" with its quotes, one colon and four
    // for "pc" with its quotes.
    EXPECT_EQ(reqs[1].header("Content-Length"), "13");
}

TEST_F(ServiceTest, AnswerStatusAndBodyRules) {
    route("DELETE /v1/gone", test::CannedResponse{.status = 204});
    route("GET /v1/moved", test::CannedResponse{.status = 302, .headers = {{"Location", "/v1/elsewhere"}}});
    route("GET /v1/elsewhere", json(R"({"value":"never"})"));
    route("GET /v1/denied", json(R"({"error":"no"})", 401));
    // 65536 bytes is the largest body accepted and 65537 the first refused. The chunked variant
    // carries the same excess without a Content-Length, so the limit has to hold while the body is
    // being read and not just against an announced size.
    route("GET /v1/exact", test::CannedResponse{.fillBytes = 65536});
    route("GET /v1/over", test::CannedResponse{.fillBytes = 65537});
    route("GET /v1/overchunked", test::CannedResponse{.fillBytes = 65537, .chunked = true});
    route("GET /v1/wrongtype", json(R"({"value":5})"));
    auto c = client();
    Context ctx;

    EXPECT_TRUE(runSync(c->Request(ctx, "DELETE", "/v1/gone", kKey, std::nullopt, nullptr)));
    Answer a;
    // The same 204 that passed with nullptr fails once a value is wanted: an empty body is not
    // JSON, and the decoding error reaches the caller.
    auto empty = runSync(c->Request(ctx, "DELETE", "/v1/gone", kKey, std::nullopt, Client::into(a)));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().text().find("json"), std::string::npos);

    auto moved = runSync(c->Request(ctx, "GET", "/v1/moved", kKey, std::nullopt, Client::into(a)));
    ASSERT_FALSE(moved);
    // A redirect is reported like any other unwanted status. Following it would send the bearer
    // key on to wherever Location points.
    EXPECT_EQ(moved.error().text(), "Connection service returned 302");
    auto denied = runSync(c->Request(ctx, "GET", "/v1/denied", kKey, std::nullopt, nullptr));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "Connection service returned 401");
    // Looks through everything received so far, to prove that the redirect target was not
    // requested behind the caller's back.
    for (const auto& r : server_->requests()) EXPECT_NE(r.target, "/v1/elsewhere");

    EXPECT_TRUE(runSync(c->Request(ctx, "GET", "/v1/exact", kKey, std::nullopt, nullptr)));
    for (auto path : {"/v1/over", "/v1/overchunked"}) {
        // No decoder is passed, yet the call fails: the size limit applies even when the caller
        // ignores the body.
        auto over = runSync(c->Request(ctx, "GET", path, kKey, std::nullopt, nullptr));
        ASSERT_FALSE(over) << path;
        EXPECT_EQ(over.error().text(), "Service response is too large");
    }
    auto wrong = runSync(c->Request(ctx, "GET", "/v1/wrongtype", kKey, std::nullopt, Client::into(a)));
    ASSERT_FALSE(wrong);
    // The error has to name the offending field, so that a service answering with the wrong type
    // can be diagnosed from the message.
    EXPECT_NE(wrong.error().text().find("value"), std::string::npos);
}

TEST_F(ServiceTest, ConnectionsArePooled) {
    route("GET /v1/x", json(R"({"value":"ok"})"));
    auto c = client();
    Context ctx;
    // The requests run one after another, so a single connection can carry all ten. Both ends are
    // then counted, the server's accepts and the client's own opens.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(runSync(c->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, nullptr)));
    EXPECT_EQ(server_->connectionsAccepted(), 1);
    EXPECT_EQ(c->http().connectionsOpened(), 1u);
    c->Close();
    ASSERT_TRUE(runSync(c->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, nullptr)));
    // Close drops the idle connection but does not retire the client: the next request works and
    // shows up as the second accept.
    EXPECT_EQ(server_->connectionsAccepted(), 2);
}

TEST_F(ServiceTest, SilentServerEndsWithCouldNotReach) {
    route("GET /v1/silent", test::CannedResponse{.action = test::CannedResponse::Action::NeverAnswer});
    route("GET /v1/drop", test::CannedResponse{.action = test::CannedResponse::Action::CloseWithoutAnswer});
    ClientOptions options;
    // Shortened from the 15 second default so that the silent route ends quickly. The 5 second
    // bound below lies between the two, so it fails if the option is ignored.
    options.requestTimeout = std::chrono::milliseconds(300);
    auto c = client(options);
    Context ctx;
    const auto start = std::chrono::steady_clock::now();
    auto st = runSync(c->Request(ctx, "GET", "/v1/silent", kKey, std::nullopt, nullptr));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Could not reach the connection service");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto dropped = runSync(c->Request(ctx, "GET", "/v1/drop", kKey, std::nullopt, nullptr));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().text(), "Could not reach the connection service");
    // A cancelled caller gets the same answer, and the client stays usable.
    Context cancelled;
    // Cancelled before the request is made, so this covers a context that is already over on
    // entry, not one that ends halfway.
    cancelled.cancel();
    auto c2 = runSync(c->Request(cancelled, "GET", "/v1/silent", kKey, std::nullopt, nullptr));
    ASSERT_FALSE(c2);
    EXPECT_EQ(c2.error().text(), "Could not reach the connection service");
}

// A service whose name does not resolve: the error says what it always
// said, and the hint below it names the host. The resolver is injected, so
// nothing is looked up.
TEST(ClientUnresolved, TheNameIsNamedInTheHint) {
    ClientOptions options;
    // The resolver reports failure through its Result, as a lookup for an unknown host would, and
    // puts the host into its own message. That message must not replace the fixed sentence checked
    // below.
    options.http.resolver = [](std::string host) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
        co_return fail(Error(host + ": no such name"));
    };
    auto c = Client::New("https://connect.invalid:8443", options);
    ASSERT_TRUE(c);
    auto st = runSync((*c)->Request(Context(), "GET", "/v1/x", kKey, std::nullopt, nullptr));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Could not reach the connection service");
    // The hint comes from what the error carries besides its text: a plain Error with the same
    // sentence, tried next, yields no hint. Code that passes this error on must therefore keep the
    // error itself and not just its text.
    EXPECT_EQ(unresolvedNameHint(st.error(), (*c)->service()),
              "The name \"connect.invalid\" does not resolve: check the address, and this computer's network and "
              "DNS settings.");
    // A service that answers, however badly, is no naming matter.
    EXPECT_FALSE(unresolvedNameHint(Error("Could not reach the connection service"), (*c)->service()));
    // Scheme, user part, brackets, port, path and query are all stripped, leaving ::1. The next
    // line shows that a bare name without a scheme comes back as it is.
    EXPECT_EQ(hostOf("https://user@[::1]:8080/x?y"), "::1");
    EXPECT_EQ(hostOf("connect.example"), "connect.example");
}

// Answers no service sends, as a hostile one might: each is the error the
// user sees for an unreachable service, never an abort or a swollen
// process.
TEST(ClientHostileAnswers, EndAsCouldNotReach) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each row is a head, a filler character, how often it repeats, and a tail. In order they
    // inflate a header to 70000 bytes, a header to 17 KiB, a trailer after a complete chunked
    // body, and a chunk extension to 400 MiB. The body itself is just {} each time, so the body
    // limit alone would not stop any of them.
    const test::RawAnswer answers[] = {
        {"HTTP/1.1 200 OK\r\nX-Big: ", 'f', 70000, "\r\nContent-Length: 2\r\n\r\n{}"},
        {"HTTP/1.1 200 OK\r\nX-Big: ", 'f', 17 * 1024, "\r\nContent-Length: 2\r\n\r\n{}"},
        {chunked + "2\r\n{}\r\n0\r\nX-Trailer: ", 't', 70000, "\r\n\r\n"},
        {chunked + "2;ext=", 'e', 400ull << 20, "\r\n{}\r\n0\r\n\r\n"},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.head);
        auto server = test::RawHttpServer::start(answer);
        ASSERT_TRUE(server) << server.error().text();
        auto c = Client::New((*server)->url(""));
        ASSERT_TRUE(c);
        Context ctx;
        auto st = runSync((*c)->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, nullptr));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "Could not reach the connection service");
        // 32 MiB leaves room for socket buffers but is far below the 400 MiB of the last row, so
        // the client must have stopped reading long before the server ran out of bytes.
        EXPECT_LT((*server)->bytesWritten(), 32u << 20);
    }
}

TEST(ClientNew, DefaultTimeoutIsFifteenSeconds) {
    EXPECT_EQ(ClientOptions{}.requestTimeout, std::chrono::seconds(15));
}

// HTTPS verified against a test CA, reached through the environment's
// proxy with HTTP CONNECT under a name only the proxy resolves.
TEST(ClientTLS, VerifiedHTTPSThroughTheEnvironmentProxy) {
    auto ca = test::TestCA::create();
    ASSERT_TRUE(ca);
    // The certificate carries exactly these two names. The proxied client uses the first, the
    // direct one the second, and localhost is left out for the refusal at the end.
    auto cert = (*ca)->issue({"service.test", "127.0.0.1"});
    ASSERT_TRUE(cert);
    (*ca)->trustProcessWide();
    auto server = test::TestHttpServer::start(
        [](const test::ReceivedRequest&) {
            return test::CannedResponse{.headers = {{"Content-Type", "application/json"}}, .body = R"({"value":"tls"})"};
        },
        *cert);
    ASSERT_TRUE(server);
    auto proxy = test::TestConnectProxy::start();
    ASSERT_TRUE(proxy);

    ::setenv("HTTPS_PROXY", (*proxy)->url().c_str(), 1);
    ::setenv("NO_PROXY", "", 1);
    // The client is built while the variables are set, and they are removed straight afterwards.
    // It still goes through the proxy below, so the proxy choice is made in New and not per
    // request.
    auto c = Client::New("https://service.test:" + std::to_string((*server)->port()));
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("NO_PROXY");
    ASSERT_TRUE(c);
    Context ctx;
    Answer a;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(runSync((*c)->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, Client::into(a))));
    EXPECT_EQ(a.Value, "tls");
    // Three requests share one CONNECT, so the tunnel is pooled like a direct connection.
    EXPECT_EQ((*proxy)->connectRequests(), 1);
    // The proxy receives the name unresolved, which is what lets a host work that this machine
    // cannot look up.
    EXPECT_EQ((*proxy)->requests().at(0).target, "service.test:" + std::to_string((*server)->port()));

    // Direct to the loopback address: still verified, and a name the
    // certificate does not carry is refused.
    auto direct = Client::New("https://127.0.0.1:" + std::to_string((*server)->port()));
    // Built after the variables were removed, so this client connects without the proxy.
    ASSERT_TRUE(direct);
    EXPECT_TRUE(runSync((*direct)->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, nullptr)));
    auto wrongName = Client::New("https://localhost:" + std::to_string((*server)->port()));
    ASSERT_TRUE(wrongName);
    auto st = runSync((*wrongName)->Request(ctx, "GET", "/v1/x", kKey, std::nullopt, nullptr));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Could not reach the connection service");
}

}  // namespace
}  // namespace fenn::remote
