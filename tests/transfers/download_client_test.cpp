#include <boost/asio/ip/tcp.hpp>

#include "download_fixture.hpp"

namespace fenn::transfers {
namespace {

using namespace std::chrono_literals;
using test::CannedResponse;
using test::ReceivedRequest;

// Builds the full text, which expectAttention() compares as a whole. The URL is the one that was
// refused, so after a redirect it is the target and not the link in the request.
std::string refusal(const std::string& url) {
    return "Get \"" + url + "\": " + std::string(errPublicLink.text);
}

// The content type is set so that the answer is not taken for a web page.
CannedResponse ok(std::string body) {
    CannedResponse r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = std::move(body);
    return r;
}

TEST_F(DownloadTest, NameWithAPrivateAddressIsRefusedBeforeConnecting) {
    serve([](const ReceivedRequest&) { return ok("data"); });
    // Both orders are tried because a client that looked only at the first address, or used the
    // first admitted one, would pass one or both names. A single refused address must refuse the
    // name.
    for (const std::string host : {"mixed.test", "mixed-first.test"}) {
        const std::string url = "https://" + host + "/file";
        const Status st = run(request(url));
        ASSERT_FALSE(st) << host;
        EXPECT_TRUE(is(st.error(), errPublicLink)) << host;
        expectAttention(refusal(url));
    }
    // Zero on both the server's and the client's count shows that the refusal came before
    // dialling, not after a failed connection.
    EXPECT_EQ(server_->connectionsAccepted(), 0);
    EXPECT_EQ(client_->connectionsOpened(), 0u);
    EXPECT_TRUE(folderNames().empty());
}

// The address rule judges the target's own addresses, which a proxy would
// reach unjudged: a client given a proxy too refuses to dial at all, even
// when the proxy itself is an address the rule admits (loopback here,
// standing in for a public one).
TEST_F(DownloadTest, AProxyWithTheAddressRuleIsRefusedBeforeConnecting) {
    serve([](const ReceivedRequest&) { return ok("data"); });
    dlasio::ip::tcp::acceptor proxy(io_, {dlasio::ip::make_address("127.0.0.1"), 0});
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.local_endpoint().port());
    for (const bool admitLoopback : {false, true}) {
        testing::DownloadClientHooks hooks;
        hooks.resolver = testResolver;
        if (admitLoopback) hooks.admit = publicOrLoopback;
        hooks.dialPort = server_->port();
        hooks.proxy = net::ProxyConfig{proxyUrl, proxyUrl, ""};
        auto client = testing::downloadClientForTests(std::move(hooks));
        net::HttpStreamHandler handler;
        handler.onHead = [](const net::HttpResponse&, std::optional<uint64_t>) -> Result<net::BodyAction> {
            return net::BodyAction::Read;
        };
        handler.onBody = [](std::string_view) -> dlasio::awaitable<Status> { co_return Status(); };
        auto future = dlasio::co_spawn(io_, client->get(Context(), "https://download.test/file", {}, handler),
                                       dlasio::use_future);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto answer = future.get();
        ASSERT_FALSE(answer) << admitLoopback;
        EXPECT_TRUE(is(answer.error(), net::errAddressPolicyThroughProxy)) << answer.error().text();
        EXPECT_EQ(client->connectionsOpened(), 0u);
    }
    EXPECT_EQ(server_->connectionsAccepted(), 0);
    // Nothing knocked at the proxy either.
    boost::system::error_code ec;
    proxy.non_blocking(true, ec);
    dlasio::ip::tcp::socket knocked(io_);
    proxy.accept(knocked, ec);
    EXPECT_EQ(ec, dlasio::error::would_block);
}

TEST_F(DownloadTest, NameThatDoesNotResolveFails) {
    // No request is expected, so the handler is empty. The call is still needed, since run() uses
    // the client that serve() creates.
    serve({});
    const Status st = run(request("https://nowhere.test/file"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errDownloadFailed)) << st.error().text();
    expectAttention(errDownloadFailed.text);
}

// A lookup that never answers does not hold a cancelled attempt.
TEST_F(DownloadTest, CancellationEndsAHangingLookup) {
    serve({});
    Context ctx;
    // The thread holds its own copy of ctx. The 300 ms let the attempt get as far as the lookup,
    // which would otherwise hang for an hour.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
    });
    const Status st = run(request("https://hang.test/file"), ctx);
    // Joined before the assertions, because a fatal one returns from the test, and destroying a
    // thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errCancelled)) << st.error().text();
    // A cancelled attempt is left as waiting, unlike the failures in this file, which end in
    // attention.
    EXPECT_EQ(receipt().Status, "waiting");
    EXPECT_EQ(receipt().Error, downloadText::waiting);
}

// /hop/N redirects to /hop/N+1 (relative and absolute targets alternate)
// until N reaches `last`, which answers with the file.
test::HttpHandler redirectChain(int last) {
    return [last](const ReceivedRequest& req) {
        const std::string prefix = "/hop/";
        if (!req.target.starts_with(prefix)) return CannedResponse{.status = 404};
        const int n = std::stoi(req.target.substr(prefix.size()));
        if (n >= last) return ok("end of the chain");
        CannedResponse r;
        r.status = n % 2 == 0 ? 302 : 301;
        const std::string next = prefix + std::to_string(n + 1);
        r.headers = {{"Location", n % 2 == 0 ? next : "https://download.test" + next}};
        return r;
    };
}

TEST_F(DownloadTest, FourRedirectsAreFollowed) {
    serve(redirectChain(4));
    ASSERT_TRUE(run(request("https://download.test/hop/0")));
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), "end of the chain");
    // /hop/0 to /hop/3 redirect and /hop/4 answers with the file, five requests in all.
    EXPECT_EQ(server_->requestsReceived(), 5);
}

TEST_F(DownloadTest, AFifthRedirectFails) {
    serve(redirectChain(5));
    const Status st = run(request("https://download.test/hop/0"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errDownloadFailed)) << st.error().text();
    expectAttention(errDownloadFailed.text);
    // /hop/0 to /hop/4 all redirect. The fifth redirect is received but not followed, so /hop/5 is
    // never requested.
    EXPECT_EQ(server_->requestsReceived(), 5);
    EXPECT_TRUE(folderNames().empty());
}

TEST_F(DownloadTest, RedirectToAPrivateAddressIsRefused) {
    serve([](const ReceivedRequest&) {
        // The target is an address literal, so the refusal does not depend on the resolver.
        return CannedResponse{.status = 307, .headers = {{"Location", "https://10.0.0.1/secret"}}};
    });
    const Status st = run(request("https://download.test/start"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), errPublicLink));
    expectAttention(refusal("https://10.0.0.1/secret"));
    EXPECT_TRUE(folderNames().empty());
}

TEST_F(DownloadTest, RedirectToPlainHttpIsRefused) {
    serve([](const ReceivedRequest&) {
        // The host stays the same and only the scheme changes, so the scheme alone must cause the
        // refusal.
        return CannedResponse{.status = 302, .headers = {{"Location", "http://download.test/file"}}};
    });
    ASSERT_FALSE(run(request("https://download.test/start")));
    expectAttention(refusal("http://download.test/file"));
}

TEST_F(DownloadTest, AnswersThatAreNotTheFile) {
    struct Case {
        const char* what;
        CannedResponse response;
        std::string_view message;
    };
    // The short body declares 100000 bytes and is cut after 5000. The last case is a single byte
    // over the limit; its shift is done in uint64_t because 100 << 30 does not fit an int.
    const Case cases[] = {
        {"html with charset",
         CannedResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = "<html></html>"},
         errWebpage.text},
        {"xhtml in capitals",
         CannedResponse{.headers = {{"Content-Type", "Application/XHTML+XML"}}, .body = "<html/>"},
         errWebpage.text},
        {"partial content", CannedResponse{.status = 206, .body = "part"}, errDownloadFailed.text},
        {"no content", CannedResponse{.status = 204}, errDownloadFailed.text},
        {"not found", CannedResponse{.status = 404, .body = "no"}, errDownloadFailed.text},
        {"redirect without target", CannedResponse{.status = 302}, errDownloadFailed.text},
        {"short body", CannedResponse{.body = std::string(100000, 'b'), .cutAfter = 5000}, errDownloadFailed.text},
        {"over 100 GiB", CannedResponse{.fillBytes = (uint64_t{100} << 30) + 1}, errDownloadFailed.text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CannedResponse response = c.response;
        // The handler captures its own copy of the response, since the server outlives this test's
        // table and is replaced only by the next serve() or in TearDown().
        serve([response](const ReceivedRequest&) { return response; });
        ASSERT_FALSE(run(request("https://download.test/file")));
        expectAttention(c.message);
        // No partial file is left, and the destination never appeared.
        EXPECT_TRUE(folderNames().empty());
    }
}

TEST_F(DownloadTest, EmptyFileWithLengthZero) {
    serve([](const ReceivedRequest&) { return ok(""); });
    ASSERT_TRUE(run(request("https://download.test/empty")));
    EXPECT_EQ(folderNames(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), "");
    const Receipt r = receipt();
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.Bytes, 0);
    // A total of zero is also what a receipt shows when no length was declared, so the status and
    // the item count are what prove completion.
    EXPECT_EQ(r.TotalBytes, 0);
    EXPECT_EQ(r.CompletedItems, 1);
}

TEST_F(DownloadTest, BodyWithoutLengthCompletes) {
    const std::string body(300000, 'c');
    serve([&](const ReceivedRequest&) {
        CannedResponse r = ok(body);
        r.chunked = true;
        return r;
    });
    ASSERT_TRUE(run(request("https://download.test/chunked")));
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), body);
    // No length was declared, so the total can come only from the bytes counted by the end of the
    // body.
    EXPECT_EQ(receipt().TotalBytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(state().Size, static_cast<int64_t>(body.size()));
}

// The request says what it is and asks for the file as it is stored; a
// server that compresses anyway gets its bytes kept as they came.
TEST_F(DownloadTest, CompressedBodyIsStoredAsReceived) {
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00",
                              21);
    serve([&](const ReceivedRequest&) {
        CannedResponse r = ok(gzipped);
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    ASSERT_TRUE(run(request("https://download.test/a.gz?x=1")));
    EXPECT_EQ(readFile(home_ / "Downloads/file.bin"), gzipped);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a.gz?x=1");
    EXPECT_EQ(requests[0].header("User-Agent"), "Fenn/0.6");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    // The header has no port, although the connection really goes to the fixture server's own
    // port.
    EXPECT_EQ(requests[0].header("Host"), "download.test");
}

// A server that falls silent fails the read after the silence limit
// (scaled down here); while it is silent, the receipt shows what came and
// no total, since none was declared.
TEST_F(DownloadTest, SilentServerFailsTheRead) {
    serve(
        [](const ReceivedRequest&) {
            CannedResponse r = ok(std::string(200000, 's'));
            r.chunked = true;
            // 70000 of the 200000 bytes are sent before the server goes quiet. The 1500 ms passed
            // to serve() is the silence limit.
            r.stallAfter = 70000;
            return r;
        },
        1500ms);
    // Spawned directly, because run() would return only after the attempt had ended.
    auto future = dlasio::co_spawn(io_, runDownload(Context(), root_, *client_, request("https://download.test/s")),
                                   dlasio::use_future);
    // 700 ms is long enough for the first bytes and well below the 1500 ms limit, so the attempt
    // is still open when the receipt is read.
    std::this_thread::sleep_for(700ms);
    const Receipt during = receipt();
    EXPECT_EQ(during.Status, "transferring");
    EXPECT_GT(during.Bytes, 0);
    EXPECT_EQ(during.TotalBytes, 0);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const Status st = future.get();
    ASSERT_FALSE(st);
    expectAttention(errDownloadFailed.text);
    EXPECT_TRUE(folderNames().empty());
}

}  // namespace
}  // namespace fenn::transfers
