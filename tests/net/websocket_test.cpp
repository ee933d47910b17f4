/*
 * Runs the client WebSocket against an in-process web server and checks framing, size limits,
 * close reasons, handshakes, pings, cancellation and the order of writes. A test gives the server
 * a coroutine as its handler, dials it, and drives the client from the test thread through
 * blocking run calls; work that has to overlap with that is spawned on io_ and collected through a
 * future. Handlers run on other threads, so what they share with a test is an atomic, a promise or
 * a value under a mutex. It is declared before the server, because the handler refers to it for as
 * long as the server lives.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context_async.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "net/websocket_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/test_ca.hpp"
#include "support/web_server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::net {
namespace {

using Exchange = std::shared_ptr<ServerExchange>;

using test::directOptions;

// Suspends only the calling coroutine, so the thread that runs it stays free for the other side of
// the connection; a this_thread sleep in a handler would hold that thread.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The far end echoes every message back with its type, until the client
// goes away. It also remembers the request it accepted.
struct EchoServer {
    // Guards lastRequest, which the handler writes on a server thread and the test reads from its
    // own.
    std::mutex mutex;
    ServerRequest lastRequest;

    // The returned coroutine works through this, so the EchoServer must outlive the server it is
    // handed to. It serves any number of connections, and lastRequest keeps the latest one.
    ServerHandler handler() {
        return [this](Exchange ex) -> asio::awaitable<ServerResponse> {
            const Context forever;
            {
                // The lock ends before the first co_await: a std::mutex must be released by the
                // thread that took it, and a coroutine may resume on another. Storing ahead of the
                // accept also means that the request is there once the client's dial has returned.
                std::lock_guard lock(mutex);
                lastRequest = ex->request();
            }
            auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
            if (!socket) co_return ServerResponse{};
            // One message, reused as a relay reuses it.
            WebSocketMessage message;
            for (;;) {
                if (!co_await (*socket)->readMessageInto(forever, message)) break;
                // The write is awaited before the next read reuses message, so the echoed bytes
                // cannot change under it.
                auto sent = co_await (*socket)->write(forever, message.binary, message.payload);
                if (!sent) break;
            }
            co_return ServerResponse{};
        };
    }
};

// The pointer is not owned: the caller keeps the socket alive until the returned future is ready.
// With one letter per writer, a payload that mixes letters shows two messages cut into each other.
asio::awaitable<void> writeMany(WebSocket* socket, char c) {
    const std::string payload(20000, c);
    const Context forever;
    for (int i = 0; i < 40; ++i) {
        auto st = co_await socket->write(forever, true, payload);
        EXPECT_TRUE(st);
    }
}

// Sockets run as in the program: one io_context served by two threads.
class WebSocketTest : public test::LoopTest {
protected:
    // With two threads a coroutine may resume on either, so reads, writes and cancellations can
    // really overlap.
    WebSocketTest() : LoopTest(2) {}

    // Blocks until the handshake is over. A failure is recorded and gives a null pointer, so
    // callers follow with ASSERT_TRUE; an ASSERT in here would not compile, as it returns void.
    std::unique_ptr<WebSocket> dial(const std::string& url, Headers headers = {},
                                    WebSocketOptions options = directOptions()) {
        auto socket = run(WebSocket::dial(Context(), url, std::move(headers), std::move(options)));
        EXPECT_TRUE(socket) << socket.error().text();
        return socket ? std::move(*socket) : nullptr;
    }

    // Without certificate files the server speaks plain ws, with them TLS. The caller owns the
    // server, and what the handler refers to must live at least as long.
    std::unique_ptr<test::TestWebServer> serve(ServerHandler handler, std::optional<test::CertFiles> tls = {}) {
        auto server = test::TestWebServer::start(std::move(handler), std::move(tls));
        EXPECT_TRUE(server) << server.error().text();
        return server ? std::move(*server) : nullptr;
    }

};

TEST_F(WebSocketTest, MessagesKeepTheirTypeBoundariesAndBytes) {
    EchoServer echo;
    auto server = serve(echo.handler());
    auto socket = dial(server->url("/v1/control/x"), {{"Authorization", "Bearer secret"}, {"X-Fenn-Job-Ticket", "t"}});
    ASSERT_TRUE(socket);
    {
        std::lock_guard lock(echo.mutex);
        EXPECT_TRUE(echo.lastRequest.websocketUpgrade);
        EXPECT_EQ(echo.lastRequest.target, "/v1/control/x");
        EXPECT_EQ(echo.lastRequest.header("Authorization"), "Bearer secret");
        // Sent as X-Fenn-Job-Ticket and looked up in lower case: header names compare without
        // regard to case.
        EXPECT_EQ(echo.lastRequest.header("x-fenn-job-ticket"), "t");
        EXPECT_FALSE(echo.lastRequest.header("Sec-WebSocket-Extensions"));  // no compression asked for
    }

    // Exactly the limit the handler accepts with, so the limit must be inclusive. Since 7 is odd,
    // i * 7 runs through all 256 byte values before it repeats, and a shift by fewer than 256
    // bytes shows.
    std::string binary(kMaxMessageBytes, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    // The explicit length of 3 keeps the bytes after the leading NUL, which would otherwise end
    // the string.
    const std::vector<std::pair<bool, std::string>> cases = {
        {false, "ready"}, {true, ""}, {true, std::string("\0\xff\x01", 3)}, {true, binary}, {false, "{\"a\":1}"}};
    // All five are written before the first is read, so the echoes can queue up and only the
    // framing keeps them apart.
    for (const auto& [isBinary, payload] : cases) {
        ASSERT_TRUE(run(socket->write(Context(), isBinary, payload)));
    }
    for (const auto& [isBinary, payload] : cases) {
        auto message = run(socket->readMessage(Context()));
        ASSERT_TRUE(message) << message.error().text();
        EXPECT_EQ(message->binary, isBinary);
        EXPECT_EQ(message->payload, payload);
    }
}

TEST_F(WebSocketTest, TooLargeMessagesFailTheReadOnEitherSide) {
    // The server sends one byte more than the client accepts.
    std::atomic<int> serverRefused{0};
    auto server = serve([&serverRefused](Exchange ex) -> asio::awaitable<ServerResponse> {
        const Context forever;
        auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
        if (!socket) co_return ServerResponse{};
        const std::string big(kMaxMessageBytes + 1, 'x');
        // The result is not looked at, because a client that refuses the message may close while
        // it is still being written.
        co_await (*socket)->write(forever, true, big);
        // And refuses an oversized message of its own.
        auto got = co_await (*socket)->readMessage(forever);
        // Any failed read counts. On the first connection it fails because the client closed after
        // its refusal, on the second because the message is over the limit; hence the 2 expected
        // at the end.
        if (!got) ++serverRefused;
        co_return ServerResponse{};
    });
    auto socket = dial(server->url());
    ASSERT_TRUE(socket);
    auto message = run(socket->readMessage(Context()));
    ASSERT_FALSE(message);
    // The client's own socket is closed once it refused the message.
    EXPECT_FALSE(run(socket->write(Context(), true, "after")));

    // A client with a bigger limit takes the server's message, and then
    // meets the server's limit with one of its own.
    WebSocketOptions roomy = directOptions();
    // Raises the client's limit only; the server still accepts no more than kMaxMessageBytes,
    // which the write below exceeds by one byte.
    roomy.readMessageMax = 1 << 20;
    auto third = dial(server->url(), {}, roomy);
    ASSERT_TRUE(third);
    auto big = run(third->readMessage(Context()));
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(big->payload.size(), kMaxMessageBytes + 1);
    const std::string tooBig(kMaxMessageBytes + 1, 'y');
    // The server drops the connection as soon as the frame header shows
    // the size, so the write itself may already fail.
    (void)run(third->write(Context(), true, tooBig));
    // The handler sends one message per connection and that one has been read, so this read can
    // only end with the connection, whatever became of the write.
    auto refused = run(third->readMessage(Context()));
    ASSERT_FALSE(refused);
    // The handler counts on its own thread, maybe after the client has seen the failure, so the
    // count is polled: 500 steps of 10 ms are about 5 s at most.
    for (int i = 0; i < 500 && serverRefused.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(serverRefused.load(), 2);
}

TEST_F(WebSocketTest, CloseFramesAndDroppedConnectionsAreToldApart) {
    struct Case {
        uint16_t code;  // 0: drop the connection without a close frame
        std::string reason;
    };
    // A code with a reason, a code with an empty reason, and a drop: a close without a text must
    // still differ from no close frame at all.
    const std::vector<Case> cases = {{1008, "Relay allowance reached"}, {1000, ""}, {0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto server = serve([c](Exchange ex) -> asio::awaitable<ServerResponse> {
            const Context forever;
            auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
            if (!socket) co_return ServerResponse{};
            const std::string ready = "ready";
            // One good message first, so that the failure of the client's second read is the close
            // and not a broken start.
            co_await (*socket)->write(forever, false, ready);
            if (c.code == 0) {
                (*socket)->closeAbruptly();
            } else {
                const auto executor = co_await asio::this_coro::executor;
        const Context root;
        // close waits for the client's answering frame, which its pending read sends; the limit
        // keeps the handler from hanging if none comes.
        const Context limit = withTimeout(root, executor, 5s);
                auto closed = co_await (*socket)->close(limit, c.code, c.reason);
                EXPECT_TRUE(closed) << closed.error().text();
            }
            co_return ServerResponse{};
        });
        auto socket = dial(server->url());
        ASSERT_TRUE(socket);
        auto ready = run(socket->readMessage(Context()));
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->payload, "ready");
        auto end = run(socket->readMessage(Context()));
        ASSERT_FALSE(end);
        // Through wrapping, as callers further up will see it.
        const Error wrapped = Error::wrap("job failed", end.error());
        // The code can be had in two ways, from the error, even inside an outer one, and from the
        // socket itself. Both must agree, and both stay empty after a drop.
        auto reason = closeReasonOf(wrapped);
        if (c.code == 0) {
            EXPECT_FALSE(reason) << end.error().text();
            EXPECT_FALSE(socket->closeReason());
        } else {
            ASSERT_TRUE(reason) << end.error().text();
            EXPECT_EQ(reason->code, c.code);
            EXPECT_EQ(reason->reason, c.reason);
            ASSERT_TRUE(socket->closeReason());
            EXPECT_EQ(socket->closeReason()->reason, c.reason);
        }
    }
}

// The far end closes with a reason and drops the connection while this
// side is busy writing and not reading: the write fails first (a reset),
// and still tells the far end's code and reason.
TEST_F(WebSocketTest, AWriteFailingAfterTheFarEndClosedCarriesItsReason) {
    auto server = serve([](Exchange ex) -> asio::awaitable<ServerResponse> {
        const Context forever;
        auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
        if (!socket) co_return ServerResponse{};
        // Lets the client get into its run of writes, so that the close meets a side that is
        // writing.
        co_await sleepFor(100ms);
        // No answer comes (the client does not read): the wait ends and the
        // connection is dropped with the client's bytes unread, a reset.
        const auto executor = co_await asio::this_coro::executor;
        const Context root;
        const Context limit = withTimeout(root, executor, 300ms);
        const std::string reason = "Relay allowance reached";
        (void)co_await (*socket)->close(limit, 1008, reason);
        (*socket)->closeAbruptly();
        co_return ServerResponse{};
    });
    auto socket = dial(server->url());
    ASSERT_TRUE(socket);
    const std::string payload(65000, 'w');
    Status st;
    // The handler never reads, so the buffers fill and a write then waits until the connection
    // goes. A default Status counts as success, which lets the loop start; the count only keeps it
    // finite.
    for (int i = 0; i < 100000 && st; ++i) st = run(socket->write(Context(), true, payload));
    ASSERT_FALSE(st);
    // The test never started a read, so the close frame had to be picked up on the way out of the
    // failing write.
    const auto reason = closeReasonOf(Error::wrap("job failed", st.error()));
    ASSERT_TRUE(reason) << st.error().text();
    EXPECT_EQ(reason->code, 1008);
    EXPECT_EQ(reason->reason, "Relay allowance reached");
}

TEST_F(WebSocketTest, RefusedAndUnansweredHandshakesFail) {
    auto refusing = serve([](Exchange ex) -> asio::awaitable<ServerResponse> {
        EXPECT_TRUE(ex->request().websocketUpgrade);
        // Returning a response without accepting answers the upgrade as an ordinary HTTP request.
        co_return ServerResponse{401, {}, "{}"};
    });
    // Dialled directly, since the fixture's dial would record the expected refusal as a failure.
    auto refused = run(WebSocket::dial(Context(), refusing->url("/v1/control/x"), {}, directOptions()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(handshakeStatusOf(Error::wrap("outer", refused.error())), 401) << refused.error().text();

    // A listener that never accepts: the TCP handshake completes, the
    // WebSocket one never does.
    asio::io_context quiet;
    // Port 0 lets the system choose a free port, which is read back below. The kernel completes
    // connections to a listening socket by itself, so quiet never has to run.
    asio::ip::tcp::acceptor silent(quiet, {asio::ip::make_address("127.0.0.1"), 0});
    WebSocketOptions options = directOptions();
    options.handshakeTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto late = run(WebSocket::dial(
        Context(), "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", {}, options));
    ASSERT_FALSE(late);
    // Far above the 300 ms allowed, for slow machines, yet low enough to show that the handshake
    // timeout ended the dial.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // No HTTP answer came, so there is no status to report.
    EXPECT_FALSE(handshakeStatusOf(late.error()));

    // Bad input never reaches the network.
    for (const auto& [url, headers] : std::vector<std::pair<std::string, Headers>>{
             {"http://127.0.0.1:1/", {}},
             {"ws://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: yes"}}},
             {"ws://127.0.0.1:1/", {{"Sec-WebSocket-Protocol", "x"}}},
             {"ws://127.0.0.1:1/", {{"Bad Name", "x"}}}}) {
        // In turn: a scheme that is not ws, a value whose line break would start a header of its
        // own, a header that belongs to the handshake itself, and a name with a blank.
        auto bad = run(WebSocket::dial(Context(), url, headers, directOptions()));
        EXPECT_FALSE(bad) << url;
    }
}

TEST_F(WebSocketTest, PingWaitsForItsPongWhichOnlyAPendingReadDelivers) {
    std::promise<void> release;
    // Both connections wait at this one gate; a shared_future can be copied into the handler, a
    // plain future cannot.
    auto released = release.get_future().share();
    // The server reads (and so answers pings) only when told to.
    auto server = serve([released](Exchange ex) -> asio::awaitable<ServerResponse> {
        const Context forever;
        auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
        if (!socket) co_return ServerResponse{};
        // Ends with "start", which was sent ahead of the ping, so the ping then finds nobody
        // reading.
        auto first = co_await (*socket)->readMessage(forever);  // "start"
        while (released.wait_for(0s) != std::future_status::ready) co_await sleepFor(10ms);
        // The messages do not matter: a pending read is what gets pings answered.
        for (;;) {
            auto message = co_await (*socket)->readMessage(forever);
            if (!message) break;
        }
        co_return ServerResponse{};
    });
    auto socket = dial(server->url());
    ASSERT_TRUE(socket);
    ASSERT_TRUE(run(socket->write(Context(), false, "start")));

    // The client reads on another task, as the control channel does.
    auto reading = asio::co_spawn(io_, socket->readMessage(Context()), asio::use_future);

    // A far end that is not reading leaves the ping unanswered.
    auto unanswered = run([&]() -> asio::awaitable<Status> {
        // The timer of withTimeout needs an executor, which is at hand inside a coroutine; hence
        // the lambda around a single ping. The coroutine uses its closure, a temporary that lives
        // long enough only because run blocks until the ping is over.
        const auto executor = co_await asio::this_coro::executor;
        const Context root;
        const Context limit = withTimeout(root, executor, 300ms);
        co_return co_await socket->ping(limit);
    }());
    ASSERT_FALSE(unanswered);
    EXPECT_TRUE(is(unanswered.error(), errDeadlineExceeded)) << unanswered.error().text();
    // Cancelling closed the socket; the read ends too.
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reading.get());

    // Opens the gate for good: the handler of the connection dialled next goes straight on to its
    // reading loop.
    release.set_value();
    auto again = dial(server->url());
    ASSERT_TRUE(again);
    ASSERT_TRUE(run(again->write(Context(), false, "start")));
    // The pong is input on the client's side, so somebody must be reading there; without this task
    // the pings below would run into their limit.
    auto reader = asio::co_spawn(io_, again->readMessage(Context()), asio::use_future);
    // Three pings over one pending read show that a pong does not end the read and that a ping
    // leaves nothing behind to disturb the next.
    for (int i = 0; i < 3; ++i) {
        auto pinged = run([&]() -> asio::awaitable<Status> {
            const auto executor = co_await asio::this_coro::executor;
        const Context root;
        const Context limit = withTimeout(root, executor, 5s);
            co_return co_await again->ping(limit);
        }());
        EXPECT_TRUE(pinged) << pinged.error().text();
    }
    // The server sends no messages, so the reader still waits and only the close ends it. Its
    // future must be ready before again is destroyed.
    again->closeAbruptly();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
}

TEST_F(WebSocketTest, CancellationFromAnotherThreadEndsAPendingRead) {
    EchoServer echo;
    auto server = serve(echo.handler());
    auto socket = dial(server->url());
    ASSERT_TRUE(socket);
    // Copies of a Context share their cancellation: the thread below cancels its own copy and the
    // read sees it.
    Context ctx;
    auto reading = asio::co_spawn(io_, socket->readMessage(ctx), asio::use_future);
    // Lets the read get under way, so that the cancellation meets a pending one.
    std::this_thread::sleep_for(50ms);
    std::thread([ctx] { ctx.cancel(); }).join();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    auto result = reading.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), errCancelled)) << result.error().text();
    // Cancellation is terminal for the socket.
    EXPECT_FALSE(run(socket->write(Context(), true, "x")));
}

TEST_F(WebSocketTest, ConcurrentWritersNeverInterleaveMessages) {
    std::atomic<int> intact{0};
    std::promise<void> done;
    auto finished = done.get_future();
    auto server = serve([&](Exchange ex) -> asio::awaitable<ServerResponse> {
        const Context forever;
        auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
        if (!socket) co_return ServerResponse{};
        // Three writers of 40 messages make the 120 expected at the end. Stopping at that count
        // sets done while the client is still connected.
        for (int i = 0; i < 3 * 40; ++i) {
            auto message = co_await (*socket)->readMessage(forever);
            if (!message) break;
            // The first character tells the writer, and the whole payload must then equal 20000 of
            // it; short, long and mixed payloads all fail that, and so does an empty one.
            const char c = message->payload.empty() ? '?' : message->payload[0];
            if (message->payload == std::string(20000, c)) ++intact;
        }
        done.set_value();
        co_return ServerResponse{};
    });
    auto socket = dial(server->url());
    ASSERT_TRUE(socket);
    std::vector<std::future<void>> writers;
    for (char c : {'a', 'b', 'c'}) {
        writers.push_back(asio::co_spawn(io_, writeMany(socket.get(), c), asio::use_future));
    }
    // Waits for the writers, which hold a raw pointer to the socket, and rethrows what they may
    // have thrown.
    for (auto& w : writers) w.get();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(intact.load(), 120);
}

// Relays read what has arrived as a batch and write batches with one
// gathered write. Over plain TCP and TLS, with a far end that starts late
// (so writes meet a full socket and wait part-way), every message must come
// back whole, in order, with its type; a text message ends a batch.
TEST_F(WebSocketTest, BatchesOfMessagesComeBackWholeAndInOrder) {
    auto ca = test::TestCA::create();
    ASSERT_TRUE(ca) << ca.error().text();
    (*ca)->trustProcessWide();
    auto cert = (*ca)->issue({"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text();

    // 125 is the longest payload a frame header holds in its short length form; 126 is the first
    // to need the two-byte form, which ends at 65535. 16384 is the largest plaintext of one TLS
    // record, taken here with both neighbours.
    const std::vector<size_t> sizes = {0, 1, 125, 126, 16383, 16384, 16385, 65535, kMaxMessageBytes, 40000, 7};
    std::vector<std::pair<bool, std::string>> sent;
    for (size_t i = 0; i < 1000; ++i) {
        std::string payload(sizes[i % sizes.size()], '\0');
        // Makes swapped messages differ as well as shifted bytes. Equal sizes recur every 11
        // messages, and 31 * 11 = 341 moves the first byte by 85 modulo 256.
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>(i * 31 + j * 7);
        // True for messages 36, 73 and so on, which leaves runs of 36 binary ones between two
        // texts.
        const bool text = i % 37 == 36;
        sent.emplace_back(!text, text ? "text " + std::to_string(i) : std::move(payload));
    }

    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto server = serve(
            [](Exchange ex) -> asio::awaitable<ServerResponse> {
                const Context forever;
                auto socket = co_await ex->acceptWebSocket(forever, kMaxMessageBytes);
                if (!socket) co_return ServerResponse{};
                co_await sleepFor(300ms);
                // Four slots here, three in the client's reader and up to five in its writer:
                // batches are cut at different messages on each hop.
                std::array<WebSocketMessage, 4> batch;
                for (;;) {
                    auto got = co_await (*socket)->readMessagesInto(forever, batch);
                    if (!got) break;
                    for (size_t i = 0; i < *got; ++i) {
                        EXPECT_TRUE(batch[i].binary || i == 0) << "a text message inside a batch";
                    }
                    // The views point into batch, so both writes below are awaited before the next
                    // read fills it again.
                    std::vector<std::string_view> payloads;
                    for (size_t i = 0; i < *got; ++i) payloads.push_back(batch[i].payload);
                    const std::span<const std::string_view> views(payloads);
                    // The first message goes alone, as it may be text; the others were checked to
                    // be binary and share one gathered write. Four messages thus become a write of
                    // one and a write of three.
                    if (!co_await (*socket)->write(forever, batch[0].binary, views.first(1))) break;
                    if (*got > 1 && !co_await (*socket)->write(forever, true, views.subspan(1))) break;
                }
                co_return ServerResponse{};
            },
            tls ? std::optional<test::CertFiles>(*cert) : std::nullopt);
        std::string url = server->url("/");
        auto socket = dial(url);
        ASSERT_TRUE(socket);

        // Writing needs a task of its own: if the test wrote everything before it read, the echoes
        // could fill the buffers both ways and neither side would get on.
        auto writer = asio::co_spawn(
            io_,
            [](WebSocket* ws, const std::vector<std::pair<bool, std::string>>& messages) -> asio::awaitable<bool> {
                // The lambda captures nothing, because its closure is gone once co_spawn returns
                // while the coroutine still runs. Parameters are kept in the coroutine's frame,
                // and sent outlives the writer.
                const Context forever;
                // Runs of binary messages go as batches of up to five, the
                // rest one by one.
                for (size_t i = 0; i < messages.size();) {
                    std::vector<std::string_view> run;
                    // A run of 36 binary messages goes out as seven batches of five and one of
                    // one; the text after it leaves run empty and is written by itself.
                    while (i + run.size() < messages.size() && messages[i + run.size()].first && run.size() < 5)
                        run.push_back(messages[i + run.size()].second);
                    if (run.empty()) {
                        if (!co_await ws->write(forever, false, messages[i].second)) co_return false;
                        ++i;
                        continue;
                    }
                    const std::span<const std::string_view> views(run);
                    if (!co_await ws->write(forever, true, views)) co_return false;
                    i += run.size();
                }
                co_return true;
            }(socket.get(), sent),
            asio::use_future);

        std::vector<std::pair<bool, std::string>> received;
        std::array<WebSocketMessage, 3> batch;
        // Stops at the number sent, since the connection stays open and one more read would wait
        // for ever.
        while (received.size() < sent.size()) {
            auto got = run(socket->readMessagesInto(Context(), batch));
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_GE(*got, 1u);
            for (size_t i = 0; i < *got; ++i) received.emplace_back(batch[i].binary, batch[i].payload);
        }
        ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(writer.get());
        ASSERT_EQ(received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(received[i].first, sent[i].first) << "message " << i;
            // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole binary
            // payload.
            EXPECT_TRUE(received[i].second == sent[i].second) << "message " << i << " differs";
        }
    }
}

TEST_F(WebSocketTest, SecureSocketsThroughTheProxy) {
    auto ca = test::TestCA::create();
    ASSERT_TRUE(ca) << ca.error().text();
    (*ca)->trustProcessWide();
    // Covers the name dialled through the proxy, but not localhost, which the last dial uses.
    auto cert = (*ca)->issue({"service.test", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().text();
    EchoServer echo;
    auto server = serve(echo.handler(), *cert);
    auto proxy = test::TestConnectProxy::start();
    ASSERT_TRUE(proxy) << proxy.error().text();

    WebSocketOptions options = directOptions();
    options.proxy = ProxyConfig{(*proxy)->url(), (*proxy)->url(), ""};
    // Fails for every host, so the dial succeeds only if the name goes to the proxy unresolved.
    options.resolver = [](std::string host) -> asio::awaitable<Result<std::vector<std::string>>> {
        co_return fail(Error("this side must not resolve " + host));
    };
    const std::string url = "wss://service.test:" + std::to_string(server->port()) + "/v1/attach/a/b";
    auto socket = dial(url, {}, options);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(run(socket->write(Context(), true, "through")));
    auto back = run(socket->readMessage(Context()));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->payload, "through");
    ASSERT_EQ((*proxy)->connectRequests(), 1);
    EXPECT_EQ((*proxy)->requests()[0].target, "service.test:" + std::to_string(server->port()));

    // A certificate for another name is refused.
    const std::string wrongName = "wss://localhost:" + std::to_string(server->port()) + "/";
    WebSocketOptions direct = directOptions();
    auto refused = run(WebSocket::dial(Context(), wrongName, {}, direct));
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace fenn::net
