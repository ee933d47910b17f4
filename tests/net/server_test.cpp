// The HTTP server against clients that do not play fair: framing that once
// ended the process or grew its memory without bound, bodies hidden behind
// transfer codings, and more idle connections than it has descriptors.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/server.hpp"
#include "net/websocket.hpp"
#include "support/raw_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace fenn::net {
namespace {

// Fixture that runs the server on io_ in a thread of its own, while the test body talks to it over
// blocking sockets made on client_. The handler and the test meet in targets_, guarded by mutex_,
// and in release_. connect() and exchange() read the port from server_, so a test must have
// started a server before it calls them.
class HttpServerTest : public ::testing::Test {
protected:
    // The server goes first, while its loop still exists and may still be running. stop() then
    // makes run() return even with timers or reads pending, so join() does not wait for them. The
    // thread must be joined before the members it uses are destroyed. It is not joinable when the
    // server failed to start, because it is created after that check.
    ~HttpServerTest() override {
        server_.reset();
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The handler answers with method, target and body, so a test can tell from the answer how the
    // server split the bytes into requests. It also records the target, which shows what ran even
    // if no answer was seen.
    void start(ServerOptions options = {}) {
        auto server = HttpServer::start(io_.get_executor(), std::move(options),
                                        [this](std::shared_ptr<ServerExchange> exchange) -> asio::awaitable<ServerResponse> {
                                            const auto& r = exchange->request();
                                            {
                                                // The handler runs on the loop thread and targets()
                                                // on the test thread. The inner block frees the lock
                                                // before the answer is built.
                                                std::lock_guard lock(mutex_);
                                                targets_.push_back(r.target);
                                            }
                                            co_return ServerResponse{200, {}, r.method + " " + r.target + " " + r.body};
                                        });
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
        // work_ keeps run() from returning when the loop has nothing to do, as between two
        // connections.
        thread_ = std::thread([this] { io_.run(); });
    }

    // As start, but a request for /hold is answered only once release_ is
    // set.
    void startHolding(ServerOptions options) {
        // A promise gives out its future once, so this can be called once per test. The shared
        // future lets several held requests watch the same signal.
        auto released = release_.get_future().share();
        auto server = HttpServer::start(
            io_.get_executor(), std::move(options),
            [released](std::shared_ptr<ServerExchange> exchange) -> asio::awaitable<ServerResponse> {
                const auto& r = exchange->request();
                asio::steady_timer poll(co_await asio::this_coro::executor);
                // Looks at the future without blocking and sleeps on a timer in between. A
                // blocking wait would stop the only loop thread, and with it the accepting of the
                // newcomer that the test sends. Other targets skip the loop.
                while (r.target == "/hold" && released.wait_for(0s) != std::future_status::ready) {
                    poll.expires_after(20ms);
                    (void)co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                co_return ServerResponse{200, {}, r.method + " " + r.target};
            });
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
        thread_ = std::thread([this] { io_.run(); });
    }

    // `from` is the client's own address. Different loopback addresses let one machine count as
    // several clients under the per-address cap.
    tcp::socket connect(const char* from = "127.0.0.1") { return test::connectFrom(client_, from, server_->port()); }
    static std::string readAll(tcp::socket& socket) { return test::readToEnd(socket); }

    // The write error is dropped on purpose: a server that refuses early may close before it has
    // taken the whole request, and the answer is what counts. Reading goes on to the end of the
    // stream, so requests meant to succeed carry "Connection: close".
    std::string exchange(const std::string& bytes, const char* from = "127.0.0.1") {
        auto socket = connect(from);
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
        return readAll(socket);
    }

    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    // Separate from io_, so the blocking client calls do not depend on the server's loop thread.
    asio::io_context client_;
    std::unique_ptr<HttpServer> server_;
    std::mutex mutex_;
    std::vector<std::string> targets_;
    std::promise<void> release_;
};

// Counts the text wherever it stands, in bodies too. The search resumes one character past the
// last hit, so a hit is not counted twice.
size_t countAnswers(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

TEST_F(HttpServerTest, FramingItCannotReadSafelyIsRefusedAndNothingRunsAsASecondRequest) {
    start();
    // A complete request put behind framing that must be refused. A server that misjudged where
    // the first message ends would run it as the next one.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // A coding other than chunked gets 501, also when chunked follows it. Chunked that is not the
    // last coding gets 400, and so does a length beside any coding, whichever comes first and even
    // if it is 0. The body of 65,537 bytes is 64 KiB plus one.
    const Case cases[] = {
        {"trailer field of 70,000 bytes",
         post + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", "400"},
        {"header of 20 KiB", post + "X-Big: " + std::string(20 * 1024, 'h') + "\r\n\r\n", "431"},
        {"chunk size beyond 64 bits", post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", "400"},
        {"body over the limit", post + "Content-Length: 65537\r\n\r\n" + std::string(65537, 'b'), "413"},
        {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "501"},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "501"},
        {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "400"},
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, "501"},
        {"chunked in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
         "400"},
        {"chunked with a length", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "400"},
        {"a length, then gzip", post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled, "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = exchange(c.request);
        // "HTTP/1.1 " is 9 characters and the status 3, hence 12.
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer.substr(0, 200);
        EXPECT_EQ(countAnswers(answer), 1u);
    }
    // Checked on the handler's side as well, since a smuggled request could run without its answer
    // reaching the client.
    for (const auto& target : targets()) EXPECT_NE(target, "/smuggled");

    // The one coding it reads: chunked alone, extensions and trailer dropped.
    const std::string chunked = exchange(post + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                                                "2;x=y\r\nok\r\n3\r\n!!!\r\n0\r\nX-T: t\r\n\r\n");
    EXPECT_NE(chunked.find("200 OK"), std::string::npos) << chunked;
    // The chunks of 2 and 3 bytes, "ok" and "!!!", come out joined, without "x=y" or the trailer.
    // The capital in "Chunked" shows that the coding's name is matched without regard to case.
    EXPECT_NE(chunked.find("POST /p ok!!!"), std::string::npos) << chunked;
}

TEST_F(HttpServerTest, EndlessChunkLinesAreCutOffAndTheServerServesOn) {
    start();
    const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two lines that never end: a chunk extension, and a chunk size made of zeros alone, whose
    // value stays 0 however long it grows, so no overflow check would stop it.
    for (const std::string& start : {head + "2;ext=", head}) {
        auto socket = connect();
        // The last character tells the cases apart: '=' continues the extension with 'e', while
        // the line feed that ends `head` is followed by zeros.
        const std::string block(64 * 1024, start.back() == '=' ? 'e' : '0');
        boost::system::error_code ec;
        uint64_t sent = asio::write(socket, asio::buffer(start), ec);
        while (!ec && sent < (300ull << 20)) sent += asio::write(socket, asio::buffer(block), ec);
        // Cut off after what the buffers hold, not after 300 MB.
        EXPECT_TRUE(ec);
        // `sent` counts what the system's socket buffers took, not just what the server read, so
        // the bound of 32 MiB is loose. The loop's own limit of 300 MiB ends the test if no
        // cut-off comes.
        EXPECT_LT(sent, 32ull << 20);
    }
    const std::string answer = exchange("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("GET /after"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, IdleConnectionsNeitherLockOutOthersNorStay) {
    // Both ends live in this process: 2,000 connections take 4,000 descriptors, which leaves 500
    // for everything else.
    ASSERT_GE(raiseDescriptorLimit(), 4500u) << "the test needs descriptors for 2,000 connections on both ends";
    ServerOptions options;
    options.firstByteTimeout = 1500ms;
    start(options);

    // 2,000 connections that never speak, from another loopback address:
    // past the per-address cap the oldest make room, the rest stay idle.
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 2000; ++i) idle.push_back(connect("127.0.0.2"));
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = exchange("GET /normal HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("GET /normal"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    // The silent ones are all closed once the first-byte wait is over.
    size_t closed = 0;
    // The read blocks until the server closes that connection and returns at once if it already
    // has. A byte received would not count: silent connections must end without an answer.
    for (auto& socket : idle) {
        char byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
    }
    EXPECT_EQ(closed, idle.size());
}

// At a cap, a new connection takes the place of the oldest one not yet
// served (per address at the per-address cap, of all at the total cap),
// then of the one idle longest after a request; connections whose request
// is being handled are never closed for it.
TEST_F(HttpServerTest, AtTheCapsTheOldestUnservedConnectionsMakeRoom) {
    ServerOptions options;
    // Small enough for a few sockets to reach both caps. After the first three, the connections
    // come from different addresses, so only the total cap acts on them.
    options.maxConnections = 4;
    options.maxConnectionsPerAddress = 2;
    start(options);
    // Blocks until the connection ends or a byte comes, so it fits only connections that are
    // expected to be closed.
    auto closedByServer = [](tcp::socket& socket) {
        char byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    };
    auto served = [](tcp::socket& socket, const std::string& target, bool close) {
        boost::system::error_code ec;
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
        asio::write(socket, asio::buffer(request), ec);
        std::string got;
        char buffer[4096];
        // Stops at the echoed target instead of the end of the stream, because a connection that
        // is kept open has no end to wait for.
        while (!ec && got.find("GET " + target) == std::string::npos)
            got.append(buffer, socket.read_some(asio::buffer(buffer), ec));
        return got.find("GET " + target) != std::string::npos;
    };

    // Per address: the third from 127.0.0.2 closes the first.
    auto first = connect("127.0.0.2");
    auto second = connect("127.0.0.2");
    auto third = connect("127.0.0.2");
    EXPECT_TRUE(closedByServer(first));
    // Besides showing that `third` survived, this moves it among the served connections, which the
    // next step relies on.
    EXPECT_TRUE(served(third, "/third", false));

    // In all: `third` has been served and waits for its next request, so
    // the unserved `second` goes before it, although it is younger.
    auto fourth = connect("127.0.0.3");
    auto fifth = connect("127.0.0.4");
    // `second`, `third`, `fourth` and `fifth` fill the four places, so this one is over the total
    // cap.
    auto sixth = connect("127.0.0.5");
    EXPECT_TRUE(closedByServer(second));
    EXPECT_TRUE(served(sixth, "/sixth", false));
    // Two served, two unserved: the older unserved (`fourth`) goes next,
    // and `third`, the oldest of all, keeps its connection.
    auto seventh = connect("127.0.0.6");
    EXPECT_TRUE(closedByServer(fourth));
    // A second request on the same socket proves that the connection itself was kept.
    EXPECT_TRUE(served(third, "/third-again", false));
    EXPECT_TRUE(served(seventh, "/seventh", true));
}

TEST_F(HttpServerTest, ConnectionsBeingServedAreNeverClosedForANewcomer) {
    ServerOptions options;
    options.maxConnections = 2;
    startHolding(options);
    auto first = connect("127.0.0.2");
    auto second = connect("127.0.0.3");
    boost::system::error_code ec;
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(first, asio::buffer(hold), ec);
    asio::write(second, asio::buffer(hold), ec);
    // A connection whose request has not yet reached the handler would still count as unserved and
    // could make room for `third`.
    std::this_thread::sleep_for(200ms);  // both are in the handler now
    auto third = connect("127.0.0.4");
    char byte;
    third.read_some(asio::buffer(&byte, 1), ec);
    // With both places held by running requests, the newcomer itself is closed, without a byte of
    // answer.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // Set only after `third` has been turned away, so both requests were still held at that
    // moment. The handlers notice it at their next 20 ms look.
    release_.set_value();
    EXPECT_NE(readAll(first).find("GET /hold"), std::string::npos);
    EXPECT_NE(readAll(second).find("GET /hold"), std::string::npos);
}

TEST_F(HttpServerTest, SlowRequestsAreServedOnceTheyBegin) {
    ServerOptions options;
    options.firstByteTimeout = 500ms;
    start(options);
    auto socket = connect();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(std::string("GET /slow HT")), ec);
    // Twice the first-byte wait, with the request cut in the middle of "HTTP/1.1". The wait covers
    // only the first byte, so a pause after it must not close the connection.
    std::this_thread::sleep_for(1s);
    asio::write(socket, asio::buffer(std::string("TP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), ec);
    const std::string answer = readAll(socket);
    EXPECT_NE(answer.find("GET /slow"), std::string::npos) << answer;
}

// A relay keeps hundreds of sockets that a burst once filled: an accepted
// WebSocket that waits for its next message gives back the large storage
// the burst took, and reads on as before.
TEST_F(HttpServerTest, AnIdleWebSocketGivesBackWhatABurstTook) {
    // Hands the server's end of the socket from the handler to the test. It can be set once, so
    // the test opens a single connection.
    std::promise<std::shared_ptr<WebSocket>> acceptedPromise;
    auto accepted = acceptedPromise.get_future();
    auto server = HttpServer::start(
        io_.get_executor(), {},
        [&acceptedPromise](std::shared_ptr<ServerExchange> exchange) -> asio::awaitable<ServerResponse> {
            auto socket = co_await exchange->acceptWebSocket(Context(), kMaxMessageBytes);
            if (socket) acceptedPromise.set_value(std::shared_ptr<WebSocket>(std::move(*socket)));
            co_return ServerResponse{};
        });
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    thread_ = std::thread([this] { io_.run(); });
    // Runs a coroutine on the loop thread and blocks the caller for its result. Call it from the
    // test thread only: on the loop thread it would wait for itself.
    auto on = [this]<class T>(asio::awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    };

    WebSocketOptions options;
    options.proxy = std::nullopt;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/relay";
    auto client = on(WebSocket::dial(Context(), url, {}, options));
    ASSERT_TRUE(client) << client.error().text();
    // If the handler could not accept the socket, the promise is never set. The limit turns that
    // into a failure instead of a hang.
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    std::shared_ptr<WebSocket> relay = accepted.get();

    const std::string big(kMaxMessageBytes, 'b');
    // Eight views of the same string, so `big` must outlive both bursts.
    const std::vector<std::string_view> burst(8, big);
    ASSERT_TRUE(on((*client)->write(Context(), true, std::span<const std::string_view>(burst))));
    std::array<WebSocketMessage, 4> messages;
    // A read fills at most the four messages and tells how many it filled, so eight take at least
    // two reads. Reusing the array lets its payloads keep their storage between reads.
    for (size_t got = 0; got < burst.size();) {
        auto n = on(relay->readMessagesInto(Context(), messages));
        ASSERT_TRUE(n) << n.error().text();
        for (size_t i = 0; i < *n; ++i) EXPECT_EQ(messages[i].payload.size(), big.size());
        got += *n;
    }
    // Shows that the large storage is still held before the idle wait. Without this, the small
    // capacities checked later would prove nothing.
    ASSERT_GE(messages[0].payload.capacity(), big.size());

    // Idle past the release, then the next (small) message.
    auto next = asio::co_spawn(io_, relay->readMessagesInto(Context(), messages), asio::use_future);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(on((*client)->write(Context(), true, std::string_view("after"))));
    auto n = next.get();
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(messages[0].payload, "after");
    // Checks all four, not just the one that received "after": the other payloads must have given
    // back their storage too.
    for (const auto& m : messages) EXPECT_LT(m.payload.capacity(), 4096u);

    // A burst after that is read whole again.
    ASSERT_TRUE(on((*client)->write(Context(), true, std::span<const std::string_view>(burst))));
    for (size_t got = 0; got < burst.size();) {
        auto more = on(relay->readMessagesInto(Context(), messages));
        ASSERT_TRUE(more) << more.error().text();
        // Compares the content, not only the size as in the first burst, since the payloads have
        // had to grow again from small storage.
        for (size_t i = 0; i < *more; ++i) EXPECT_EQ(messages[i].payload, big);
        got += *more;
    }
    relay->closeAbruptly();
    (*client)->closeAbruptly();
}

}  // namespace
}  // namespace fenn::net
