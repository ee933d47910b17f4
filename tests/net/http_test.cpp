/*
 * Runs HttpClient end to end over loopback sockets and checks the answers, the error texts, the
 * client's connection count and what the servers recorded. The fixture serves one io_context with
 * two threads; fetch() spawns an exchange there and blocks the test thread on its future, so a
 * test body reads in order while the network code runs elsewhere. Most tests start a server with a
 * canned answer, build a client from directOptions() and read connectionsOpened() to learn whether
 * a connection went back to the pool. Whatever a handler, resolver or filter captures by reference
 * has to outlive the exchanges that call it, which is why such state is declared before the server
 * or client using it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context_async.hpp"
#include "core/encoding.hpp"
#include "net/http.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"
#include "support/raw_server.hpp"
#include "support/test_ca.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::net {
namespace {

using test::CannedResponse;
using test::TestConnectProxy;
using test::TestHttpServer;

// Every name resolves to 127.0.0.1, so tests can use real-looking names
// ("service.test") and still reach only their own loopback servers.
asio::awaitable<Result<std::vector<std::string>>> toLoopback(std::string) {
    co_return std::vector<std::string>{"127.0.0.1"};
}

// For tests where a proxy must do the resolving.
asio::awaitable<Result<std::vector<std::string>>> onlyLocalhost(std::string host) {
    if (host == "localhost") co_return std::vector<std::string>{"127.0.0.1"};
    co_return fail(Error("unexpected name resolution of " + host));
}

// Tests never depend on the proxy of the machine they run on.
HttpClientOptions directOptions() {
    // Returned by value, so a test can change one field, such as maxHeaderBytes or the resolver,
    // before it builds its client.
    HttpClientOptions options;
    options.proxy = std::nullopt;
    options.resolver = toLoopback;
    return options;
}

// The body is absent rather than empty, and the difference shows on the wire: a GET built here
// carries no Content-Length, while a PUT with "" sends Content-Length: 0.
HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

// Yields null when the server does not start. The failure is recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value, so callers follow up with ASSERT_TRUE on the
// pointer before using it.
std::unique_ptr<TestHttpServer> startServer(test::HttpHandler handler = {},
                                            std::optional<test::CertFiles> tls = std::nullopt) {
    auto server = TestHttpServer::start(std::move(handler), std::move(tls));
    EXPECT_TRUE(server) << server.error().text();
    return server ? std::move(*server) : nullptr;
}

// Exchanges run as in the program: one io_context served by two threads.
class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() {
        // The work guard is a member and so exists before this body runs; without it run() would
        // return at once, as no exchange has been queued yet.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~HttpClientTest() override {
        // The threads have to be joined before the members go away, because they run on io_ and
        // destroying a joinable std::thread terminates the process. stop() makes run() return even
        // if an exchange is still pending.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Blocks the caller until the exchange ends, so it belongs on the test thread and not on one
    // of the two that serve io_. The default body limit is 1 MiB.
    Result<HttpResponse> fetch(HttpClient& client, HttpRequest request, size_t bodyLimit = 1 << 20,
                               Context ctx = Context()) {
        // The client and the context stay alive for the whole exchange, since this function does
        // not return before the future is ready.
        auto future = asio::co_spawn(io_, client.exchange(ctx, std::move(request), bodyLimit), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) {
            // Records the failure without leaving, then cancels so that the exchange can finish.
            // The get() below has no time limit and relies on that cancellation to return.
            ADD_FAILURE() << "the exchange did not end";
            ctx.cancel();
        }
        return future.get();
    }

    // A CA trusted by this process, and a server certificate from it for the
    // names the tests use.
    void trustTestCA() {
        auto ca = test::TestCA::create();
        ASSERT_TRUE(ca) << ca.error().text();
        // Kept in the fixture because a test may issue further certificates from the same
        // authority, as the TLS test does for other.test.
        ca_ = std::move(*ca);
        ca_->trustProcessWide();
        auto cert = ca_->issue({"localhost", "127.0.0.1", "service.test"});
        ASSERT_TRUE(cert) << cert.error().text();
        cert_ = *cert;
    }

    // Declared before the guard and the threads, so it is constructed before them and destroyed
    // after them; both refer to it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::unique_ptr<test::TestCA> ca_;
    test::CertFiles cert_;
};

// Three servers differ only in their certificate: one that matches, one from the trusted CA for
// another name, and one with the right names from a CA that was never trusted. Each failing case
// therefore has a single cause.
TEST_F(HttpClientTest, TlsIsVerifiedAgainstTrustedRootsAndTheHostName) {
    trustTestCA();
    auto other = ca_->issue({"other.test"});
    auto untrustedCA = test::TestCA::create("Untrusted CA");
    ASSERT_TRUE(other && untrustedCA);
    // Carries the same names as the good certificate, so only its issuer can make verification
    // fail.
    auto untrusted = (*untrustedCA)->issue({"localhost", "127.0.0.1", "service.test"});
    ASSERT_TRUE(untrusted);

    auto good = startServer({}, cert_);
    auto wrongName = startServer({}, *other);
    auto unknownIssuer = startServer({}, *untrusted);
    ASSERT_TRUE(good && wrongName && unknownIssuer);

    struct Case {
        TestHttpServer* server;
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {good.get(), "service.test", true},  {good.get(), "localhost", true},
        {good.get(), "127.0.0.1", true},     {wrongName.get(), "service.test", false},
        {wrongName.get(), "127.0.0.1", false}, {unknownIssuer.get(), "service.test", false},
    };
    HttpClient client(directOptions());
    for (const auto& c : cases) {
        // The servers are shared between cases, so a failed handshake is judged by the change in
        // the count and not by its absolute value.
        const int before = c.server->requestsReceived();
        auto response = fetch(client, get(c.server->url("/", c.host)));
        if (c.ok) {
            ASSERT_TRUE(response) << c.host << ": " << response.error().text();
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "ok");
        } else {
            ASSERT_FALSE(response) << c.host;
            EXPECT_NE(response.error().text().find("certificate verify failed"), std::string::npos)
                << response.error().text();
            // Nothing was sent over a connection that failed verification.
            EXPECT_EQ(c.server->requestsReceived(), before);
        }
    }
}

// Sends ten requests of different shapes one after another through one client. A request or answer
// whose end was misjudged would either break the next exchange or force a second connection, and
// both counts at the end would show it.
TEST_F(HttpClientTest, SequentialRequestsShareOneConnection) {
    trustTestCA();
    auto server = startServer(
        [](const test::ReceivedRequest& r) {
            // For HEAD the five bytes of "head!" only determine the announced length. A client
            // that waited for them would hang or take the next answer's bytes for this body.
            return CannedResponse{.body = r.method == "HEAD" ? "head!" : "ok"};
        },
        cert_);
    ASSERT_TRUE(server);
    HttpClient client(directOptions());
    const std::string base = server->url("", "service.test");
    // The bodies are present, empty and absent on purpose, and the checks below address the
    // requests by index. POST without a body and PUT with "" must both declare length 0, while GET
    // declares no length.
    const HttpRequest requests[] = {
        get(base + "/a?x=1"),
        {"HEAD", base + "/b", {}, std::nullopt},
        {"POST", base + "/c", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}, "{\"a\":1}"},
        {"POST", base + "/d", {}, std::nullopt},
        {"PUT", base + "/e", {}, ""},
        {"DELETE", base + "/f", {}, std::nullopt},
        get(base + "/g"),
        get(base + "/h"),
        get(base + "/i"),
        get(base + "/j"),
    };
    for (const auto& request : requests) {
        auto response = fetch(client, request);
        ASSERT_TRUE(response) << request.method << " " << request.url << ": " << response.error().text();
        EXPECT_EQ(response->status, 200);
        // A HEAD answer announces a body it does not send; the connection
        // must still be in step for the next request.
        EXPECT_EQ(response->body, request.method == "HEAD" ? "" : "ok");
    }
    EXPECT_EQ(client.connectionsOpened(), 1u);
    EXPECT_EQ(server->connectionsAccepted(), 1);

    // The order matches the order of sending, because each fetch() ends before the next one
    // starts.
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0].target, "/a?x=1");
    // The port is part of Host because the test server does not listen on the default port for
    // https.
    EXPECT_EQ(seen[0].header("Host"), "service.test:" + std::to_string(server->port()));
    EXPECT_EQ(seen[0].header("Content-Length"), "");
    EXPECT_EQ(seen[2].body, "{\"a\":1}");
    // Counts the bytes of {"a":1}, which are seven.
    EXPECT_EQ(seen[2].header("Content-Length"), "7");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer t");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[3].header("Content-Length"), "0");
    EXPECT_EQ(seen[4].header("Content-Length"), "0");
    // The client must not offer a content encoding on its own; none of the ten requests asked for
    // one.
    for (const auto& r : seen) EXPECT_EQ(r.header("Accept-Encoding"), "") << r.target;
}

// A close shows only in the count of the following request. The counts run 1, 2, 2, 2, 3: the
// fourth request still travels on the pooled second connection, its Connection: close keeps that
// one from being pooled again, and the fifth has to open the third.
TEST_F(HttpClientTest, ConnectionIsKeptOnlyWhenBothSidesAllowIt) {
    auto server = startServer([](const test::ReceivedRequest& r) {
        return CannedResponse{.body = "ok", .close = r.target == "/close"};
    });
    ASSERT_TRUE(server);
    HttpClient client(directOptions());
    // Each step: the request, then how many connections exist afterwards.
    const std::pair<HttpRequest, uint64_t> steps[] = {
        {get(server->url("/close")), 1},                                    // server says close
        {get(server->url("/")), 2},                                         // so this one is new, and kept
        {get(server->url("/")), 2},                                         // reused
        {HttpRequest{"GET", server->url("/"), {{"Connection", "close"}}, std::nullopt}, 2},  // client says close
        {get(server->url("/")), 3},
    };
    for (const auto& [request, opened] : steps) {
        auto response = fetch(client, request);
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(client.connectionsOpened(), opened) << request.url;
    }
}

TEST_F(HttpClientTest, ConnectionsTheServerClosedAreNotFatal) {
    std::atomic<bool> dropNext{false};
    auto server = startServer([&](const test::ReceivedRequest&) {
        // exchange() clears the flag as it reads it, so exactly one request is dropped and a
        // resend of it gets the normal answer.
        if (dropNext.exchange(false)) return CannedResponse{.action = CannedResponse::Action::CloseWithoutAnswer};
        return CannedResponse{.body = "ok"};
    });
    ASSERT_TRUE(server);

    // Closed while idle in the pool: noticed before use, so even a POST,
    // which is never sent twice, goes out on a fresh connection.
    {
        HttpClient client(directOptions());
        ASSERT_TRUE(fetch(client, get(server->url())));
        // The first GET left its connection in the pool; closing it from the server's side leaves
        // the client holding a dead one.
        server->dropConnections();
        auto response = fetch(client, HttpRequest{"POST", server->url(), {}, std::string("data")});
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(client.connectionsOpened(), 2u);
        // One GET and one POST: the POST reached the server exactly once.
        EXPECT_EQ(server->requestsReceived(), 2);
    }

    // Closed only once the request arrives on the reused connection: sent
    // again when that is harmless, never for POST.
    struct Case {
        const char* method;
        bool ok;
        int requestsSeen;  // by the server, for this method
    };
    for (const auto& c : {Case{"GET", true, 2}, Case{"PUT", true, 2}, Case{"DELETE", true, 2}, Case{"POST", false, 1}}) {
        // A new client for each method starts with an empty pool, and the GET puts in the one
        // connection that the tested request will reuse.
        HttpClient client(directOptions());
        ASSERT_TRUE(fetch(client, get(server->url())));
        // Taken after the warm-up GET, so the difference counts only the tested request and its
        // resend: 2 for a dropped and repeated PUT, 1 for a POST that was dropped and not
        // repeated.
        const int before = server->requestsReceived();
        // Armed only now; set earlier, the warm-up GET would use it up on a fresh connection.
        dropNext = true;
        auto response = fetch(client, HttpRequest{c.method, server->url("/x"), {}, std::string("data")});
        EXPECT_EQ(response.has_value(), c.ok) << c.method;
        EXPECT_EQ(server->requestsReceived() - before, c.requestsSeen) << c.method;
    }
}

// An oversized body is not an error: the exchange succeeds, returns the first 40,000 bytes and
// sets bodyTooLarge. A body that ends before its framing says so is an error instead.
TEST_F(HttpClientTest, BodyLimitIsExactForBothFramings) {
    constexpr size_t limit = 40000;  // spans several reads and chunks
    struct Case {
        CannedResponse response;
        bool ok;
        bool tooLarge;
        uint64_t openedAfterNext;  // connections after one more request
    };
    const std::string exact(limit, 'a');
    // A single byte over the limit, 40,001 in all, so an off-by-one in the comparison shows up
    // against the exact case.
    const std::string over(limit + 1, 'b');
    // The last column tells whether the connection was reused. It stays at 1 when the body was
    // read to its end, and becomes 2 when unread bytes or a broken transfer made the connection
    // useless for the next request.
    const Case cases[] = {
        {{.body = exact}, true, false, 1},
        {{.body = exact, .chunked = true}, true, false, 1},
        {{.body = over}, true, true, 2},
        {{.body = over, .chunked = true}, true, true, 2},
        {{.body = ""}, true, false, 1},
        // Far larger than the limit: the client stops reading at once.
        {{.fillBytes = 256ull << 20}, true, true, 2},
        {{.fillBytes = 256ull << 20, .chunked = true}, true, true, 2},
        // Cut short: an error, not a short body.
        {{.body = exact, .cutAfter = 100}, false, false, 2},
        {{.body = exact, .chunked = true, .cutAfter = 100}, false, false, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Declared before the server, so the handler's reference to it stays valid until the
        // server is destroyed.
        std::atomic<int> served{0};
        auto server = startServer([&](const test::ReceivedRequest&) {
            // Only the first request gets the answer under test; the second gets a plain one, so
            // that its success depends on nothing but the state of the connection.
            return served++ == 0 ? c.response : CannedResponse{.body = "ok"};
        });
        ASSERT_TRUE(server);
        HttpClient client(directOptions());
        auto response = fetch(client, get(server->url()), limit);
        ASSERT_EQ(response.has_value(), c.ok) << "case " << i << (response ? "" : ": " + response.error().text());
        if (c.ok) {
            EXPECT_EQ(response->bodyTooLarge, c.tooLarge) << "case " << i;
            // Generated bodies consist of 'x', and only the first 40,000 of their 268,435,456
            // bytes can be expected back. The conditional yields a temporary string whose life the
            // reference extends to the end of this block.
            const std::string& sent = c.response.fillBytes != 0 ? std::string(limit, 'x') : c.response.body;
            EXPECT_EQ(response->body, sent.substr(0, limit)) << "case " << i;
        }
        // Uses the default limit, so this request cannot be cut and serves only to show whether
        // the earlier connection was kept.
        ASSERT_TRUE(fetch(client, get(server->url())));
        EXPECT_EQ(client.connectionsOpened(), c.openedAfterNext) << "case " << i;
    }
}

// Streamed bodies, as link downloads read them: every framing arrives
// whole in pieces of at most 64 KiB, over TCP and TLS; a body cut short is
// an error; and only a body read to its declared end leaves the
// connection for the next request.
TEST_F(HttpClientTest, StreamedBodiesArriveWholeInBoundedPieces) {
    trustTestCA();
    // Gathers what the handler saw. The bytes of a streamed body arrive through onBody, so they
    // are collected here and compared apart from the response.
    struct Streamed {
        Result<HttpResponse> response;
        std::string body;
        size_t largestPiece = 0;
    };
    auto streamAll = [&](HttpClient& client, std::string url) {
        // Shared with the onBody handler, which moves into the coroutine and may be run on either
        // io_ thread.
        auto out = std::make_shared<Streamed>();
        HttpStreamHandler handler;
        handler.onHead = [](const HttpResponse&, std::optional<uint64_t>) -> Result<BodyAction> {
            return BodyAction::Read;
        };
        handler.onBody = [out](std::string_view piece) -> asio::awaitable<Status> {
            out->body.append(piece);
            out->largestPiece = std::max(out->largestPiece, piece.size());
            co_return Status{};
        };
        auto future = asio::co_spawn(io_, client.stream(Context(), get(std::move(url)), std::move(handler)),
                                     asio::use_future);
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        out->response = future.get();
        // Nothing writes to the shared record any more, because the future has delivered its
        // result; its contents can be moved out.
        return std::move(*out);
    };
    std::string body(300000, '\0');
    // i * 7 alone repeats every 256 bytes, so lost or swapped blocks could go unnoticed. The
    // second term adds one for every 4096 bytes: the byte at 0 is 0 and the byte at 4096 is 1.
    // Over 300,000 bytes no two such blocks are alike.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    struct Case {
        const char* name;
        CannedResponse response;
        bool ok;
        uint64_t openedAfterNext;
    };
    // At 300,000 bytes the body needs at least five pieces of 64 KiB, so the bound on a piece is
    // really exercised. The cut at 100,000 lies beyond the first full piece.
    const Case cases[] = {
        {"length", {.body = body}, true, 1},
        {"chunked", {.body = body, .chunked = true}, true, 1},
        {"empty", {.body = ""}, true, 1},
        {"small", {.body = "ten bytes!"}, true, 1},
        {"length cut short", {.body = body, .cutAfter = 100000}, false, 2},
        {"chunked cut short", {.body = body, .chunked = true, .cutAfter = 100000}, false, 2},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.name) + (tls ? " over TLS" : "");
            std::atomic<int> served{0};
            auto server = startServer(
                [&](const test::ReceivedRequest&) { return served++ == 0 ? c.response : CannedResponse{.body = "ok"}; },
                tls ? std::optional(cert_) : std::nullopt);
            ASSERT_TRUE(server);
            HttpClient client(directOptions());
            auto got = streamAll(client, server->url("/", "localhost"));
            ASSERT_EQ(got.response.has_value(), c.ok)
                << what << (got.response ? "" : ": " + got.response.error().text());
            // The collected bytes are compared only on success, since a body that is cut short may
            // have been handed over in part before the error.
            if (c.ok) {
                EXPECT_EQ(got.body, c.response.body) << what;
                EXPECT_LE(got.largestPiece, 64u * 1024) << what;
            }
            // An ordinary exchange after a streamed one: both draw on the same pool, so the count
            // shows whether streaming left the connection usable.
            ASSERT_TRUE(fetch(client, get(server->url("/", "localhost"))));
            EXPECT_EQ(client.connectionsOpened(), c.openedAfterNext) << what;
        }
    }

    // A body that ends where the connection does: whole, and never pooled.
    auto raw = test::RawHttpServer::start({.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", .fillBytes = 300000, .tail = ""});
    // The head gives neither a length nor chunked coding, so the end of the connection is the only
    // mark of the body's end, and reaching it is not an error here.
    ASSERT_TRUE(raw) << raw.error().text();
    HttpClient client(directOptions());
    auto got = streamAll(client, (*raw)->url());
    ASSERT_TRUE(got.response) << got.response.error().text();
    EXPECT_EQ(got.body, std::string(300000, 'x'));
    EXPECT_LE(got.largestPiece, 64u * 1024);
    ASSERT_TRUE(streamAll(client, (*raw)->url()).response);
    EXPECT_EQ(client.connectionsOpened(), 2u);
}

TEST_F(HttpClientTest, RedirectIsReturnedAsIs) {
    auto elsewhere = startServer();
    ASSERT_TRUE(elsewhere);
    // Points at a server that really listens, so a client that followed the redirect would be seen
    // there as an accepted connection.
    const std::string location = elsewhere->url("/moved");
    auto server = startServer([&](const test::ReceivedRequest&) {
        return CannedResponse{.status = 302, .headers = {{"Location", location}}, .body = "see elsewhere"};
    });
    ASSERT_TRUE(server);
    HttpClient client(directOptions());
    auto response = fetch(client, get(server->url("/v1/x")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 302);
    // Asked for in lower case although the server sent "Location": header lookup ignores case.
    EXPECT_EQ(response->header("location"), location);
    EXPECT_EQ(response->body, "see elsewhere");
    EXPECT_EQ(elsewhere->connectionsAccepted(), 0);
}

TEST_F(HttpClientTest, ResponseHeadersAreBounded) {
    auto server = startServer([](const test::ReceivedRequest& r) {
        // 3000 bytes leave room for the status line and the other fields under the limit of 4096;
        // 5000 exceed it by themselves.
        const size_t size = r.target == "/big" ? 5000 : 3000;
        return CannedResponse{.headers = {{"X-Filler", std::string(size, 'f')}}, .body = "ok"};
    });
    ASSERT_TRUE(server);
    HttpClientOptions options = directOptions();
    options.maxHeaderBytes = 4096;
    HttpClient client(options);

    auto small = fetch(client, get(server->url("/small")));
    ASSERT_TRUE(small) << small.error().text();
    EXPECT_EQ(small->header("X-Filler")->size(), 3000u);

    auto big = fetch(client, get(server->url("/big")));
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().text().find("exceed 4096 bytes"), std::string::npos) << big.error().text();
}

// Answers that once aborted the process (a field Beast's header store
// cannot hold) or grew without bound (a chunk-size line that never ends):
// each is an error, and the client takes only a bounded part of it.
TEST_F(HttpClientTest, HostileFramingIsAnErrorAndReadsStayBounded) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        test::RawAnswer answer;
    };
    // Each answer is a head, a fill byte, how often to repeat it, and a tail. The 400 MB ones are
    // 419,430,400 bytes without a line end, so a client that waited for one before checking the
    // size would buffer them all.
    const Case cases[] = {
        {"field of 70,000 bytes", {"HTTP/1.1 200 OK\r\nX-Big: ", 'f', 70000, "\r\nContent-Length: 0\r\n\r\n"}},
        {"header over 16 KiB in small fields",
         {"HTTP/1.1 200 OK\r\n", 'f', 0, [] {
              // Two hundred fields of 98 to 100 bytes each, 19,890 in total. No single field is
              // large; only their sum passes 16 KiB, so a check of single fields would miss it.
              std::string fields;
              for (int i = 0; i < 200; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
              return fields + "Content-Length: 0\r\n\r\n";
          }()}},
        {"trailer field of 70,000 bytes", {chunkedHead + "2\r\nok\r\n0\r\nX-Trailer: ", 't', 70000, "\r\n\r\n"}},
        {"chunk extension of 400 MB", {chunkedHead + "2;ext=", 'e', 400ull << 20, "\r\nok\r\n0\r\n\r\n"}},
        {"chunk-size line of 400 MB", {chunkedHead, '0', 400ull << 20, "2\r\nok\r\n0\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = test::RawHttpServer::start(c.answer);
        ASSERT_TRUE(server) << server.error().text();
        HttpClient client(directOptions());
        auto response = fetch(client, get((*server)->url("/x")));
        // The status is read only when the expectation fails, that is when there is a response to
        // read it from.
        EXPECT_FALSE(response) << "status " << response->status;
        // What the kernel buffers on both sides, never the whole answer.
        EXPECT_LT((*server)->bytesWritten(), 32u << 20);
    }

    // Within the bounds the same framing is read, trailers dropped.
    auto fine = test::RawHttpServer::start(
        {chunkedHead + "2;name=value\r\nok\r\n0\r\nX-Trailer: ", 't', 1000, "\r\n\r\n"});
    // The size line "2;name=value" announces two bytes, and the extension after the semicolon has
    // no effect on the body.
    ASSERT_TRUE(fine);
    HttpClient client(directOptions());
    auto response = fetch(client, get((*fine)->url("/x")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "ok");
    EXPECT_FALSE(response->header("X-Trailer"));
}

// The server takes requests and never answers, so an exchange can end only through the deadline,
// the cancellation or the client's own header timeout. Each must be told apart by its error.
TEST_F(HttpClientTest, CancellationEndsAnExchangePromptly) {
    auto server = startServer([](const test::ReceivedRequest&) {
        return CannedResponse{.action = CannedResponse::Action::NeverAnswer};
    });
    ASSERT_TRUE(server);
    HttpClient client(directOptions());

    // A deadline.
    auto start = std::chrono::steady_clock::now();
    // The bound of 5 s below leaves room for a slow machine, yet lies well under the 30 s after
    // which fetch() would step in and cancel by itself.
    auto expired = fetch(client, get(server->url()), 1024, withTimeout(Context(), io_.get_executor(), 200ms));
    ASSERT_FALSE(expired);
    EXPECT_TRUE(is(expired.error(), errDeadlineExceeded)) << expired.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Cancellation from another thread while the exchange waits.
    Context ctx;
    // The timed-out exchange above accounts for the first request, so a count of 2 means that the
    // one to be cancelled has arrived and is waiting for its answer.
    std::thread canceller([&] {
        while (server->requestsReceived() < 2) std::this_thread::sleep_for(5ms);
        ctx.cancel();
    });
    // The context is passed by value, yet cancelling the original ends the exchange: copies of a
    // Context share their cancellation.
    auto cancelled = fetch(client, get(server->url()), 1024, ctx);
    // Joined before any ASSERT, which would return from the test and destroy a thread that is
    // still joinable.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(is(cancelled.error(), errCancelled)) << cancelled.error().text();

    // The client's own limit on waiting for the headers is not the
    // caller's deadline.
    HttpClientOptions options = directOptions();
    options.responseHeaderTimeout = 200ms;
    HttpClient impatient(options);
    auto late = fetch(impatient, get(server->url()));
    ASSERT_FALSE(late);
    EXPECT_FALSE(is(late.error(), errDeadlineExceeded));
    EXPECT_NE(late.error().text().find("timed out awaiting the response headers"), std::string::npos)
        << late.error().text();

    // None of the abandoned connections went back to the pool.
    EXPECT_EQ(client.connectionsOpened(), 2u);
}

// Name lookups the test holds for as long as it likes: "stuck.test" waits
// until released, every other name answers 127.0.0.1 at once. Shared with
// the lookup threads, which may outlive a failed test.
struct HeldLookups {
    // Guards both fields below. The condition variable signals changes of either: a lookup that
    // begins to wait, and the release.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int holding = 0;

    // Blocks the calling thread and not a coroutine, as a system name lookup would. The predicate
    // protects against spurious wake-ups, and since released is never reset, a lookup that starts
    // after the release passes straight through.
    Result<std::vector<std::string>> lookUp(const std::string& host) {
        if (host == "stuck.test") {
            std::unique_lock lock(mutex);
            ++holding;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            --holding;
        }
        return std::vector<std::string>{"127.0.0.1"};
    }
    // Waits up to 10 s for exactly n held lookups and returns whether that count was met, so a
    // test can be sure a lookup is really blocked before it goes on.
    bool awaitHolding(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return holding == n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Polls for about 10 s at most (1000 times 10 ms). The number is compared with one taken at the
// start of the test, and polling is needed because a result can be delivered shortly before its
// thread is counted as ended.
bool awaitLookupThreads(size_t n) {
    for (int i = 0; i < 1000 && lookupThreadsRunning() != n; ++i) std::this_thread::sleep_for(10ms);
    return lookupThreadsRunning() == n;
}

TEST_F(HttpClientTest, AHangingNameLookupHoldsUpNoOtherAndIsLeftBehindOnCancel) {
    auto server = startServer();
    ASSERT_TRUE(server);
    auto held = std::make_shared<HeldLookups>();
    const size_t before = lookupThreadsRunning();
    HttpClientOptions options = directOptions();
    // The lambda holds its own share of the record, so a lookup thread that is still blocked after
    // a failed test does not touch freed memory.
    options.resolver = threadedResolver([held](const std::string& host) { return held->lookUp(host); });
    HttpClient client(options);

    Context stuckCtx;
    // Spawned directly, because fetch() would block the test thread until this exchange ended, and
    // the test has to act while it hangs.
    auto stuck = asio::co_spawn(io_, client.exchange(stuckCtx, get(server->url("/", "stuck.test")), 1024),
                                asio::use_future);
    ASSERT_TRUE(held->awaitHolding(1));

    // Another name is looked up and its exchange done while the first
    // lookup hangs.
    auto quick = fetch(client, get(server->url("/", "quick.test")));
    ASSERT_TRUE(quick) << quick.error().text();
    EXPECT_EQ(quick->status, 200);
    // A wait of zero only asks for the state: the first exchange must still be pending after the
    // second has finished.
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

    // Cancelled, the hanging exchange ends while its lookup goes on, on a
    // thread that ends once the lookup returns.
    stuckCtx.cancel();
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    auto cancelled = stuck.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(is(cancelled.error(), errCancelled)) << cancelled.error().text();
    // The lookup is still blocked although its exchange has ended, which shows that cancelling did
    // not wait for it.
    EXPECT_TRUE(held->awaitHolding(1));
    // One more than at the start: the held lookup keeps its thread, while the one for quick.test
    // has already gone.
    EXPECT_EQ(lookupThreadsRunning(), before + 1);
    held->release();
    EXPECT_TRUE(awaitLookupThreads(before));
    // Only quick.test ever connected; the late result of the abandoned lookup led to no dialling.
    EXPECT_EQ(server->connectionsAccepted(), 1);
}

TEST_F(HttpClientTest, LookupThreadsAreBoundedAndAnEndedOneGivesItsPlaceBack) {
    auto held = std::make_shared<HeldLookups>();
    const size_t before = lookupThreadsRunning();
    ASSERT_LT(before, kMaxLookupThreads);
    const Resolver resolver = threadedResolver([held](const std::string& host) { return held->lookUp(host); });
    // Calls the resolver without a client, so the limit on threads is tested apart from
    // connections and pooling.
    const auto start = [&](const std::string& host) {
        return asio::co_spawn(io_, resolver(host), asio::use_future);
    };

    std::vector<std::future<Result<std::vector<std::string>>>> stuck;
    // Takes only the places still free, as the limit covers the lookups already running when the
    // test began. With a limit of N and B running, N - B are started.
    for (size_t i = before; i < kMaxLookupThreads; ++i) stuck.push_back(start("stuck.test"));
    // All of them have to be blocked before the next call, so that none can finish early and free
    // the place the refusal depends on.
    ASSERT_TRUE(held->awaitHolding(static_cast<int>(stuck.size())));
    auto refused = start("quick.test");
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    auto none = refused.get();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "resolve quick.test: too many name lookups are under way");

    held->release();
    for (auto& f : stuck) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        auto found = f.get();
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, std::vector<std::string>{"127.0.0.1"});
    }
    // The places come back when the threads end, not when the results arrive, so this wait has to
    // come before the next lookup.
    EXPECT_TRUE(awaitLookupThreads(before));
    auto again = start("quick.test");
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(again.get());
}

TEST_F(HttpClientTest, AddressFilterDecidesWhatIsDialled) {
    static const ErrorIdentity refused{"address refused"};
    auto server = startServer();
    ASSERT_TRUE(server);
    std::mutex mutex;
    std::vector<std::string> checked;
    auto filter = [&](bool allowAny) {
        // allowAny is captured by value because it is a parameter of the outer lambda and gone
        // once that returns. The mutex and the list belong to the test and are shared by
        // reference.
        return [&, allowAny](const std::string& address) -> Status {
            // The filter runs on the io_ threads, while the test thread reads the list.
            std::lock_guard lock(mutex);
            checked.push_back(address);
            if (allowAny && address == "127.0.0.1") return {};
            return fail(Error(refused));
        };
    };

    // The refused first address is skipped, the next one used.
    HttpClientOptions options = directOptions();
    options.resolver = [](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
        co_return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    };
    options.targetAddresses.filter = filter(true);
    HttpClient picky(options);
    auto response = fetch(picky, get(server->url("/", "service.test")));
    ASSERT_TRUE(response) << response.error().text();
    // Read without the lock, as the exchange that called the filter has ended. The order shows
    // that addresses are tried as the resolver listed them.
    EXPECT_EQ(checked, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));

    // Every address refused, named or literal: the filter's error, and no
    // connection at all.
    options.targetAddresses.filter = filter(false);
    HttpClient refusing(options);
    const int accepted = server->connectionsAccepted();
    // The name passes through the resolver and yields two refused addresses; the literal needs no
    // lookup and must still be put to the filter.
    for (const char* host : {"service.test", "127.0.0.1"}) {
        auto none = fetch(refusing, get(server->url("/", host)));
        ASSERT_FALSE(none);
        EXPECT_TRUE(is(none.error(), refused)) << none.error().text();
    }
    EXPECT_EQ(refusing.connectionsOpened(), 0u);
    EXPECT_EQ(server->connectionsAccepted(), accepted);
}

TEST_F(HttpClientTest, HttpsThroughTheConnectProxy) {
    trustTestCA();
    auto server = startServer({}, cert_);
    auto proxy = TestConnectProxy::start();
    ASSERT_TRUE(server && proxy);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string((*proxy)->port());

    HttpClientOptions options = directOptions();
    // The password is percent-encoded because a bare @ would read as the end of the credentials.
    // It must be decoded before use: p%40ss has to reach the proxy as p@ss, which the check of the
    // Basic value below confirms.
    options.proxy = ProxyConfig{"http://user:p%40ss@" + proxyAddress, "", ""};
    // The proxy resolves the target's name; this side must not.
    options.resolver = onlyLocalhost;
    HttpClient client(options);

    const std::string port = std::to_string(server->port());
    for (int i = 0; i < 2; ++i) {
        auto response = fetch(client, get(server->url("/v1/x", "service.test")));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->body, "ok");
    }
    ASSERT_EQ((*proxy)->connectRequests(), 1);  // the tunnel was pooled
    const auto asked = (*proxy)->requests()[0];
    EXPECT_EQ(asked.target, "service.test:" + port);
    EXPECT_EQ(asked.proxyAuthorization, "Basic " + base64Encode(std::string_view("user:p@ss"), Base64::Std));
    // The target sees an ordinary request in origin form. The proxy's credentials belong to the
    // CONNECT request and must not travel on through the tunnel.
    const auto seen = server->requests();
    EXPECT_EQ(seen[0].target, "/v1/x");
    EXPECT_EQ(seen[0].header("Host"), "service.test:" + port);
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), "");

    // Loopback targets bypass the proxy.
    auto local = fetch(client, get(server->url("/", "localhost")));
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_EQ((*proxy)->connectRequests(), 1);
}

TEST_F(HttpClientTest, PlainHttpProxyGetsAbsoluteUrisAndItsRefusalIsAnError) {
    // A test server stands in for the proxy: it records what it is asked.
    auto proxy = startServer([](const test::ReceivedRequest& r) {
        if (r.method == "CONNECT") return CannedResponse{.status = 407, .body = "who are you"};
        return CannedResponse{.body = "via proxy"};
    });
    ASSERT_TRUE(proxy);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy->port());
    HttpClientOptions options = directOptions();
    // The first entry serves https targets and the second http ones. Both are given without a
    // scheme, which the client has to accept.
    options.proxy = ProxyConfig{proxyAddress, "pat:secret@" + proxyAddress, ""};
    options.resolver = onlyLocalhost;
    HttpClient client(options);

    // Nothing needs to exist at that name or port, because the proxy answers in its place. The
    // capital letter shows that the host is passed on as written, both in the target and in Host.
    auto response = fetch(client, get("http://Service.test:81/a?b=c"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, "via proxy");
    auto seen = proxy->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://Service.test:81/a?b=c");
    EXPECT_EQ(seen[0].header("Host"), "Service.test:81");
    EXPECT_EQ(seen[0].header("Proxy-Authorization"),
              "Basic " + base64Encode(std::string_view("pat:secret"), Base64::Std));

    // An https target makes the client ask for a tunnel first, and the 407 to that CONNECT ends
    // the exchange before any TLS starts.
    auto refused = fetch(client, get("https://service.test/v1/x"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("407"), std::string::npos) << refused.error().text();
    // The credential never shows in an error.
    EXPECT_EQ(refused.error().text().find("secret"), std::string::npos);
    seen = proxy->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "CONNECT");
    // The URL names no port, so the default for https is filled in; a CONNECT target needs one.
    EXPECT_EQ(seen[1].target, "service.test:443");
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailWithoutTraffic) {
    auto server = startServer();
    ASSERT_TRUE(server);
    HttpClient client(directOptions());
    const std::string url = server->url("/");
    // The URLs fail by scheme, form, host or port, where 0 and 65536 lie just outside the valid
    // range, or because they carry credentials. The rest fail by method or header: a space or line
    // break would change the request's structure, and Host, Content-Length and Transfer-Encoding
    // are for the client alone to set.
    const HttpRequest requests[] = {
        get("ftp://127.0.0.1/"),
        get("wss://127.0.0.1/"),
        get("not a url"),
        get("https:///path"),
        get("http://127.0.0.1:abc/"),
        get("http://127.0.0.1:0/"),
        get("http://127.0.0.1:65536/"),
        get("http://user:pw@127.0.0.1:" + std::to_string(server->port()) + "/"),
        {"GE T", url, {}, std::nullopt},
        {"", url, {}, std::nullopt},
        {"GET", url, {{"X Bad", "1"}}, std::nullopt},
        {"GET", url, {{"X-Value", "a\r\nInjected: 1"}}, std::nullopt},
        {"GET", url, {{"host", "elsewhere"}}, std::nullopt},
        {"POST", url, {{"Content-Length", "1"}}, "12"},
        {"POST", url, {{"Transfer-Encoding", "chunked"}}, "12"},
    };
    for (const auto& request : requests) {
        auto response = fetch(client, request);
        EXPECT_FALSE(response) << request.method << " " << request.url;
    }
    // Checked on both sides: the requests were refused before dialling, not after a connection had
    // been opened.
    EXPECT_EQ(server->connectionsAccepted(), 0);
    EXPECT_EQ(client.connectionsOpened(), 0u);

    // Nobody listening: a plain connection error.
    const std::string closed = server->url("/");
    // Frees the port while the URL saved above still names it, so the next connection attempt
    // finds no listener.
    server.reset();
    auto refused = fetch(client, get(closed));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("connect 127.0.0.1:"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace fenn::net
