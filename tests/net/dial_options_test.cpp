// The way out that both clients share: a target address filter is refused
// together with a proxy the target would be reached through, before
// anything is resolved or connected; without one it judges the target.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "net/websocket_fixture.hpp"

namespace fenn::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class DialOptionsTest : public test::LoopTest {
protected:
    // A filter that admits everything and counts what it was asked, with a
    // resolver that sends every name to loopback.
    template <class Options>
    Options guarded(const std::string& proxyUrl) {
        Options options;
        options.proxy = ProxyConfig{proxyUrl, proxyUrl, ""};
        options.resolver = [this](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
            ++resolved_;
            co_return std::vector<std::string>{"127.0.0.1"};
        };
        options.targetAddresses.filter = [this](const std::string&) -> Status {
            ++filtered_;
            return {};
        };
        return options;
    }

    std::atomic<int> resolved_{0};
    std::atomic<int> filtered_{0};
};

TEST_F(DialOptionsTest, BothClientsRefuseAFilterThroughAProxyBeforeConnecting) {
    // The proxy listens, so that a connection to it would be seen.
    tcp::acceptor proxy(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.local_endpoint().port());

    HttpClient http(guarded<HttpClientOptions>(proxyUrl));
    for (const char* url : {"https://service.test/v1/x", "http://service.test/v1/x"}) {
        auto answer = run(http.exchange(Context(), HttpRequest{"GET", url, {}, std::nullopt}, 1024));
        ASSERT_FALSE(answer) << url;
        EXPECT_TRUE(is(answer.error(), errAddressPolicyThroughProxy)) << answer.error().text();
    }
    EXPECT_EQ(http.connectionsOpened(), 0u);

    for (const char* url : {"wss://service.test/v1/x", "ws://service.test/v1/x"}) {
        auto socket = run(WebSocket::dial(Context(), url, {}, guarded<WebSocketOptions>(proxyUrl)));
        ASSERT_FALSE(socket) << url;
        EXPECT_TRUE(is(socket.error(), errAddressPolicyThroughProxy)) << socket.error().text();
    }
    EXPECT_EQ(resolved_, 0);
    EXPECT_EQ(filtered_, 0);
    boost::system::error_code ec;
    proxy.non_blocking(true, ec);
    tcp::socket knocked(io_);
    proxy.accept(knocked, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "something connected to the proxy";

    // A target the proxy settings leave direct is judged by the filter as
    // before: its addresses are this side's to check.
    auto options = guarded<HttpClientOptions>(proxyUrl);
    options.proxy->noProxy = "service.test";
    HttpClient direct(options);
    auto answer = run(direct.exchange(Context(), HttpRequest{"GET", "http://service.test:1/", {}, std::nullopt}, 1024));
    ASSERT_FALSE(answer);  // nothing listens on port 1
    EXPECT_FALSE(is(answer.error(), errAddressPolicyThroughProxy)) << answer.error().text();
    EXPECT_EQ(resolved_, 1);
    EXPECT_EQ(filtered_, 1);
}

}  // namespace
}  // namespace fenn::net
