// The control channel and the session relay against a scripted service
// (a real WebSocket server on loopback) and a local TCP server standing in
// for the SSH server.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/tasks.hpp"
#include "net/server.hpp"
#include "remote_fixture.hpp"
#include "support/line_log.hpp"
#include "support/web_server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::remote {
namespace {

using Exchange = std::shared_ptr<net::ServerExchange>;
using Socket = std::shared_ptr<net::WebSocket>;

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // steady_clock, so a change of the system time can neither cut the wait short nor stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final 5 ms sleep
    // still counts.
    return pred();
}

// A TCP server on 127.0.0.1 standing in for the SSH server: it keeps every
// connection, records what arrives, and can send or close on request.
class LocalServer {
public:
    // Port 0 lets the system pick a free port, which port() then reports. The first accept is
    // queued before the thread starts, so a connection made right after construction is served.
    LocalServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        accept();
        // Started in the body and not in the initialiser list: by then the members declared after
        // thread_, such as the mutex and the counters its handlers use, have been constructed.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LocalServer() {
        asio::post(io_, [this] {
            boost::system::error_code ig;
            acceptor_.close(ig);
            for (auto& c : conns_) c->close(ig);
        });
        work_.reset();
        // stop() makes run() return even though reads are still pending. The join has to follow
        // before any member goes, because the handlers on that thread use this object.
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return accepted_.load(); }
    std::string received() {
        // The text grows on the io thread while tests poll it, so callers get a copy made under
        // the lock.
        std::lock_guard lock(mutex_);
        return received_;
    }
    void sendToAll(std::string bytes) {
        // Posted because conns_ has no lock: after construction it is touched by handlers on the
        // io thread alone. The bytes sit in a shared_ptr that each write's handler holds, so they
        // outlive this call until the last write is done.
        asio::post(io_, [this, b = std::make_shared<std::string>(std::move(bytes))] {
            for (auto& c : conns_) asio::async_write(*c, asio::buffer(*b), [b](auto, auto) {});
        });
    }
    void closeAll() {
        asio::post(io_, [this] {
            boost::system::error_code ig;
            // Closing a socket here also ends its pending read with an error, so closedByPeer()
            // goes up for these connections as well.
            for (auto& c : conns_) c->close(ig);
        });
    }
    // Connections whose far end (the relay) has closed.
    int closedByPeer() const { return closed_.load(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            // Ends the accept loop, for instance once the acceptor is closed; otherwise each
            // accept queues the next one.
            if (ec) return;
            ++accepted_;
            auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            conns_.push_back(conn);
            read(conn, std::make_shared<std::array<char, 65536>>());
            accept();
        });
    }
    void read(std::shared_ptr<asio::ip::tcp::socket> c, std::shared_ptr<std::array<char, 65536>> buf) {
        // The handler holds the socket and its buffer through shared pointers, so both stay alive
        // while a read is pending. A connection has one read at a time, which keeps received_ in
        // order within that connection.
        c->async_read_some(asio::buffer(*buf), [this, c, buf](boost::system::error_code ec, size_t n) {
            if (ec) {
                // Any read error counts, not just a clean end of stream. No further read is queued
                // after it, so a connection is counted at most once.
                ++closed_;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                received_.append(buf->data(), n);
            }
            read(c, buf);
        });
    }

    // Declared first so that it is destroyed last: the acceptor and the sockets below belong to
    // it.
    asio::io_context io_;
    // Keeps run() from returning at a moment when no handler is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> conns_;
    std::thread thread_;
    std::atomic<int> accepted_{0}, closed_{0};
    std::mutex mutex_;
    std::string received_;
};

// 43 characters is a length the client accepts for a host token; the incomplete-settings test
// removes one and expects a refusal.
const std::string kToken = std::string(43, 'h');

net::ServerResponse answer(int status, std::string body = "") {
    net::ServerResponse r;
    r.status = status;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// A scripted connection service: the control socket runs `controlScript`,
// each attach socket is kept for the test to drive.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler captures the fixture, so the server must not outlive it; TearDown resets
        // server_ while the other members still exist.
        auto server = test::TestWebServer::start([this](Exchange ex) { return handle(ex); });
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
        // local_ is a member and is already listening when SetUp runs, so its port can go straight
        // into the settings.
        settings_ = Settings{"", kDevice, kToken, "pc", "me", local_.port(), ""};
    }
    void TearDown() override {
        // The run ends first, so the client is no longer reconnecting while the server and its
        // sockets are taken down.
        stopRun();
        {
            // Server-side sockets belong to the server's io_context: drop
            // them before it goes.
            std::lock_guard lock(mutex_);
            for (auto& [id, ws] : attaches_) ws->closeAbruptly();
            if (control_) control_->closeAbruptly();
            attaches_.clear();
            control_.reset();
        }
        server_.reset();
    }

    asio::awaitable<net::ServerResponse> handle(Exchange ex) {
        const auto& r = ex->request();
        // Checked ahead of all routes: a request without the right token gets 401 and leaves no
        // trace in the counters or lists the tests read.
        if (r.header("Authorization").value_or("") != "Bearer " + kToken) co_return answer(401);
        const std::string device = "/v1/devices/" + kDevice;
        if (r.method == "PUT" && r.target == device + "/routes") {
            std::lock_guard lock(mutex_);
            routeBodies_.push_back(r.body);
            co_return answer(204);
        }
        if (r.method == "GET" && r.target == device + "/status") {
            ++statusChecks_;
            co_return answer(200, online_ ? R"({"online":true})" : R"({"online":false})");
        }
        if (r.websocketUpgrade && r.target == "/v1/control/" + kDevice) {
            // Counted before the refusal and before the handshake, so controlDials_ holds attempts
            // and not successful connections.
            ++controlDials_;
            if (refuseControl_) co_return answer(503);
            auto ws = co_await ex->acceptWebSocket(Context(), net::kMaxMessageBytes);
            if (!ws) co_return net::ServerResponse{};
            Socket socket = std::move(*ws);
            {
                // The lock is confined to this block so that it is released before the script is
                // awaited. Held across the wait, it would block each helper that needs mutex_.
                std::lock_guard lock(mutex_);
                control_ = socket;
            }
            // The handler lives as long as the script. A script that returns ends the exchange,
            // which is why the scripts here finish by waiting in readMessage.
            co_await controlScript_(socket);
            co_return net::ServerResponse{};
        }
        const std::string attachPrefix = "/v1/attach/" + kDevice + "/";
        if (r.websocketUpgrade && r.target.starts_with(attachPrefix)) {
            auto ws = co_await ex->acceptWebSocket(Context(), net::kMaxMessageBytes);
            if (!ws) co_return net::ServerResponse{};
            Socket socket = std::move(*ws);
            {
                std::lock_guard lock(mutex_);
                // Stores the session ID exactly as it stood in the path, in order of arrival, and
                // returns at once. The copy in attaches_ keeps the socket for the test to read,
                // write or close.
                attaches_.emplace_back(r.target.substr(attachPrefix.size()), socket);
            }
            co_return net::ServerResponse{};
        }
        co_return answer(404);
    }

    // The standard greeting, then messages the test sends, until closed.
    static asio::awaitable<void> greetAndRead(Socket ws) {
        std::string ready = "ready";
        co_await ws->write(Context(), false, ready);
        // Discards whatever the client sends and returns on the first failed read, that is, when
        // the connection is over.
        for (;;) {
            auto m = co_await ws->readMessage(Context());
            if (!m) co_return;
        }
    }

    void send(const std::string& text) {
        Socket ws;
        {
            // Copies the pointer under the lock and writes without it, since the write blocks
            // until done and the server's handler needs the same mutex.
            std::lock_guard lock(mutex_);
            ws = control_;
        }
        ASSERT_TRUE(ws);
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine frame and so last through the suspension.
        ASSERT_TRUE(runSync([](Socket s, std::string t) -> asio::awaitable<Status> {
            co_return co_await s->write(Context(), false, t);
        }(ws, text)));
    }

    std::shared_ptr<Client> newClient() {
        ClientOptions options;
        // Short timings keep the tests quick, and several tests compute with them: retry waits
        // start at 100 ms and are capped at 800 ms, and a heartbeat goes out every 200 ms with 300
        // ms allowed for its reply. Changing one means checking the expected waits and pauses
        // below.
        options.timings.handshake = 300ms;
        options.timings.greeting = 300ms;
        options.timings.firstDelay = 100ms;
        options.timings.maxDelay = 800ms;
        options.timings.routeInterval = 100ms;
        options.timings.heartbeatInterval = 200ms;
        options.timings.pongTimeout = 300ms;
        auto c = Client::New(server_->url("/", "http"), options);
        EXPECT_TRUE(c);
        return *c;
    }

    // Starts Run in the background; statuses are recorded with their time.
    void startRun(std::shared_ptr<Client> client) {
        client_ = client;
        // Run stays on this background thread until stop_ is cancelled. The Context is handed over
        // as a copy that still sees the cancellation. events_ and controlScript_ are picked up
        // during the run, so a test sets them before calling startRun.
        done_ = std::async(std::launch::async, [this, client] {
            runSync([](std::shared_ptr<Client> c, Context ctx, ControlTest* self, Settings s) -> asio::awaitable<int> {
                co_await c->Run(
                    ctx,
                    [self](std::string_view st) {
                        std::lock_guard lock(self->mutex_);
                        self->statuses_.emplace_back(std::string(st), std::chrono::steady_clock::now());
                        if (getenv("DBGS")) fprintf(stderr, "STATUS %s\n", std::string(st).c_str());
                    },
                    [self] { ++self->peersCalls_; }, s, self->events_);
                co_return 0;
            }(client, stop_, this, settings_));
        });
    }
    std::vector<std::string> statusTexts() {
        // The mutex is not recursive, so this, countStatus, attachCount and send must not be
        // called while the test itself holds mutex_.
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& s : statuses_) out.push_back(s.first);
        return out;
    }
    int countStatus(std::string_view text) {
        int n = 0;
        for (auto& s : statusTexts()) n += s == text;
        return n;
    }
    size_t attachCount() {
        std::lock_guard lock(mutex_);
        return attaches_.size();
    }
    void stopRun() {
        // May be called again, as TearDown does after a test's own call: wait_for leaves the
        // future valid. A cancelled stop_ stays cancelled, so a test that starts another run
        // assigns a fresh Context first.
        stop_.cancel();
        if (done_.valid()) {
            ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
        }
    }

    LocalServer local_;
    ControlEvents* events_ = nullptr;
    std::unique_ptr<test::TestWebServer> server_;
    Settings settings_;
    Context stop_;
    std::shared_ptr<Client> client_;
    std::future<void> done_;
    // The default plays a well-behaved service; tests of bad greetings or oversized messages put
    // their own script here.
    std::function<asio::awaitable<void>(Socket)> controlScript_ = greetAndRead;
    // Guards control_, attaches_, routeBodies_ and statuses_, which are filled from the server's
    // or the run's thread. Some tests read statuses_ without it, but after stopRun, when nothing
    // adds to it any more.
    std::mutex mutex_;
    Socket control_;
    std::vector<std::pair<std::string, Socket>> attaches_;
    std::vector<std::string> routeBodies_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> statuses_;
    std::atomic<int> peersCalls_{0}, controlDials_{0}, statusChecks_{0};
    std::atomic<bool> online_{true}, refuseControl_{false};
};

TEST_F(ControlTest, IncompleteSettingsReportOnceAndNeverDial) {
    auto c = newClient();
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and could not share one initialiser list. Each variant breaks one
    // setting: port 0, a device ID that is no ID, a token of 42 characters.
    for (auto broken : {+[](Settings& s) { s.Port = 0; }, +[](Settings& s) { s.DeviceID = "x"; },
                        +[](Settings& s) { s.HostToken.pop_back(); }}) {
        Settings s = settings_;
        broken(s);
        std::vector<std::string> seen;
        runSync([](std::shared_ptr<Client> c, Settings s, std::vector<std::string>* seen) -> asio::awaitable<int> {
            // This Context is not cancelled by anyone, so the test finishes only because Run
            // returns by itself: unusable settings are reported and not retried.
            co_await c->Run(Context(), [seen](std::string_view t) { seen->emplace_back(t); }, [] {}, s);
            co_return 0;
        }(c, s, &seen));
        EXPECT_EQ(seen, std::vector<std::string>{"Invalid saved connection"});
    }
    EXPECT_EQ(controlDials_.load(), 0);
}

TEST_F(ControlTest, ConnectsReportsRoutesAndServesPeerChanges) {
    startRun(newClient());
    ASSERT_TRUE(eventually([&] { return countStatus("Connected") == 1; }));
    EXPECT_EQ(statusTexts().front(), "Connecting\u2026");
    EXPECT_EQ(peersCalls_.load(), 1);  // the phone list is fetched on connecting
    for (int i = 0; i < 3; ++i) send("peersChanged");
    // One call on connecting plus one for each of the three messages makes four.
    EXPECT_TRUE(eventually([&] { return peersCalls_.load() == 4; }));
    // Route reports keep coming, with the port as text.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex_);
        return routeBodies_.size() >= 3;
    }));
    {
        std::lock_guard lock(mutex_);
        // The port is expected as a JSON string at the very end of the body: for port 50000 the
        // body ends in ","port":"50000"}.
        const std::string expected = R"(","port":")" + std::to_string(settings_.Port) + "\"}";
        EXPECT_TRUE(routeBodies_[0].starts_with(R"({"addresses":")")) << routeBodies_[0];
        EXPECT_TRUE(routeBodies_[0].ends_with(expected)) << routeBodies_[0];
    }
    // Heartbeats are answered, so the connection stays up.
    std::this_thread::sleep_for(700ms);
    // 700 ms covers several heartbeats of 200 ms and is longer than the 300 ms allowed for a
    // reply, so an unanswered one would have shown up as a lost connection and a second dial.
    EXPECT_EQ(countStatus("Connected"), 1);
    EXPECT_EQ(controlDials_.load(), 1);
    stopRun();
    // Stopping adds no further status.
    EXPECT_EQ(statusTexts().back(), "Connected");
}

TEST_F(ControlTest, OfflineAnswerAndDroppedConnectionReconnectAfterTheShortWait) {
    startRun(newClient());
    ASSERT_TRUE(eventually([&] { return countStatus("Connected") == 1; }));
    // The control socket itself stays healthy here. The client learns through its status request
    // that the service counts it as offline, and gives the connection up for that reason.
    online_ = false;
    ASSERT_TRUE(eventually([&] { return countStatus("Connection lost \u00b7 retrying\u2026") >= 1; }));
    // Switched back within the 100 ms retry wait, so the next connection already finds the service
    // content. That is why two dials in total are enough.
    online_ = true;
    ASSERT_TRUE(eventually([&] { return countStatus("Connected") == 2; }));
    EXPECT_EQ(controlDials_.load(), 2);
    stopRun();
}

TEST_F(ControlTest, BadGreetingsNeverConnectAndTheWaitGrows) {
    // Near misses: the greeting is compared exactly, so other letter case or a trailing space is
    // refused.
    for (std::string greeting : {"READY", "ready "}) {
        controlScript_ = [greeting](Socket ws) -> asio::awaitable<void> {
            std::string g = greeting;
            co_await ws->write(Context(), false, g);
            auto m = co_await ws->readMessage(Context());
        };
        startRun(newClient());
        ASSERT_TRUE(eventually([&] { return controlDials_.load() >= 3; }));
        stopRun();
        EXPECT_EQ(countStatus("Connected"), 0);
        // The old context is cancelled and would end the next run at once. The dial count and the
        // statuses are cleared too, so that each round counts from zero.
        stop_ = Context();
        controlDials_ = 0;
        statuses_.clear();
    }
    controlScript_ = [](Socket ws) -> asio::awaitable<void> {
        std::string g = "ready";
        // The right word in a binary message is no greeting either; the message type has to match
        // as well.
        co_await ws->write(Context(), true, g);  // binary
        auto m = co_await ws->readMessage(Context());
    };
    startRun(newClient());
    // The fifth dial comes after waits of 100 + 200 + 400 + 800 ms, about 1.5 s plus the attempts,
    // which is more room than the default 5 s limit needs to leave on a busy machine, hence 8 s.
    ASSERT_TRUE(eventually([&] { return controlDials_.load() >= 5; }, 8000ms));
    stopRun();
    EXPECT_EQ(countStatus("Connected"), 0);
    // Waits between attempts: 100, 200, 400, 800 ms (plus the attempt).
    std::vector<std::chrono::steady_clock::time_point> lost, connecting;
    for (auto& [text, when] : statuses_) {
        if (text == "Connecting\u2026") connecting.push_back(when);
        if (text == "Connection lost \u00b7 retrying\u2026") lost.push_back(when);
    }
    ASSERT_GE(connecting.size(), 5u);
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms};
    for (size_t i = 0; i < 4; ++i) {
        // Measured from the loss to the next attempt, so the length of the attempt itself is left
        // out. Five attempts give four gaps: lost[0] to connecting[1] is the 100 ms wait, lost[3]
        // to connecting[4] the 800 ms one.
        const auto waited = connecting[i + 1] - lost[i];
        // The 5 ms of slack allows for timer rounding; the 400 ms above allows for a slow machine.
        EXPECT_GE(waited, expected[i] - 5ms) << i;
        EXPECT_LT(waited, expected[i] + 400ms) << i;
    }
}

TEST_F(ControlTest, SilentHandshakeEndsAfterTheHandshakeLimit) {
    // A listener that accepts and never answers the opening handshake.
    auto silent = test::TestHttpServer::start([](const test::ReceivedRequest&) {
        return test::CannedResponse{.action = test::CannedResponse::Action::NeverAnswer};
    });
    ASSERT_TRUE(silent);
    ClientOptions options;
    options.timings.handshake = 300ms;
    options.timings.firstDelay = 100ms;
    auto c = Client::New((*silent)->url("/"), options);
    ASSERT_TRUE(c);
    startRun(*c);
    // Waiting for the second attempt guarantees that the first attempt, its loss and the retry
    // have all been recorded before the run is stopped.
    ASSERT_TRUE(eventually([&] { return countStatus("Connecting\u2026") >= 2; }));
    stopRun();
    std::lock_guard lock(mutex_);
    ASSERT_GE(statuses_.size(), 3u);
    EXPECT_EQ(statuses_[0].first, "Connecting\u2026");
    EXPECT_EQ(statuses_[1].first, "Connection lost \u00b7 retrying\u2026");
    // The time between the first two statuses is the handshake limit at work: about 300 ms, with 5
    // ms of slack below.
    EXPECT_GE(statuses_[1].second - statuses_[0].second, 295ms);
    EXPECT_LT(statuses_[1].second - statuses_[0].second, 2000ms);
}

std::string uuid(int i) {
    char buf[40];
    // Gives 8+4+4+4+12 digits and four hyphens, 36 characters that fit the buffer with their
    // terminator. uuid(10) is 0000000a-aaaa-4bbb-8ccc-00000000000a.
    std::snprintf(buf, sizeof buf, "%08x-aaaa-4bbb-8ccc-%012x", i, i);
    return buf;
}

TEST_F(ControlTest, SessionRequestsAreServedOnceAndAtMostEightAtATime) {
    startRun(newClient());
    ASSERT_TRUE(eventually([&] { return countStatus("Connected") == 1; }));
    // The extra field shows that unknown keys are ignored. The repeat on the next line must not
    // open a second attach socket while the first session is running.
    send(R"({"sessionID":")" + uuid(1) + R"(","extra":true})");
    send(R"({"sessionID":")" + uuid(1) + "\"}");  // a repeat while it runs
    ASSERT_TRUE(eventually([&] { return attachCount() == 1; }));
    // An upper-case ID is fine; it is kept as received.
    std::string upper = "ABCDEF01-AAAA-4BBB-8CCC-000000000002";
    send(R"({"sessionID":")" + upper + "\"}");
    // With uuid(1) and the upper-case ID already running, 3 to 8 fill the eight places and 9 is
    // one too many.
    for (int i = 3; i <= 9; ++i) send(R"({"sessionID":")" + uuid(i) + "\"}");
    ASSERT_TRUE(eventually([&] { return attachCount() == 8; }));
    // A pause before counting again: without it, a ninth session that was merely late would go
    // unnoticed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(attachCount(), 8u);  // the ninth was dropped
    EXPECT_EQ(local_.accepted(), 8);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(attaches_[1].first, upper);
    }
    // One session ends; the ninth asked again is served now.
    {
        std::lock_guard lock(mutex_);
        // The service side drops uuid(1). The relay then closes its local connection, and seeing
        // that close tells the test that the session is ending.
        attaches_[0].second->closeAbruptly();
    }
    ASSERT_TRUE(eventually([&] { return local_.closedByPeer() == 1; }));
    // The earlier request was dropped and not queued, so the freed place stays empty until the
    // service asks again.
    send(R"({"sessionID":")" + uuid(9) + "\"}");
    ASSERT_TRUE(eventually([&] { return attachCount() == 9; }));
    // A 35-character ID ends the connection; every session closes with it.
    send(R"({"sessionID":")" + uuid(10).substr(1) + "\"}");
    ASSERT_TRUE(eventually([&] { return countStatus("Connection lost \u00b7 retrying\u2026") == 1; }));
    // Nine local connections were made in all: one closed above, and the other eight go down with
    // the control connection.
    EXPECT_TRUE(eventually([&] { return local_.closedByPeer() == 9; }));
    stopRun();
}

TEST_F(ControlTest, MalformedControlMessagesEndTheConnection) {
    // An array, an ID of the wrong type, text that is not JSON, an object without an ID, and null.
    // Each gets its own connection, since the first bad message already ends it.
    for (std::string bad : {"[]", "{\"sessionID\":5}", "hello", "{}", "null"}) {
        startRun(newClient());
        ASSERT_TRUE(eventually([&] { return countStatus("Connected") == 1; })) << bad;
        send(bad);
        EXPECT_TRUE(eventually([&] { return countStatus("Connection lost \u00b7 retrying\u2026") == 1; })) << bad;
        stopRun();
        // Fresh context and empty statuses for the next round, so that the counts of 1 above hold
        // again.
        stop_ = Context();
        std::lock_guard lock(mutex_);
        statuses_.clear();
    }
}

// A message over the limit ends the control connection by dropping it: no
// close frame reaches the service.
TEST_F(ControlTest, OversizedMessageDropsTheSocketWithoutACloseFrame) {
    std::promise<std::optional<net::CloseReason>> ending;
    auto future = ending.get_future();
    controlScript_ = [&ending](Socket ws) -> asio::awaitable<void> {
        std::string ready = "ready";
        co_await ws->write(Context(), false, ready);
        // One byte over the limit, the smallest message that has to be refused.
        std::string big(net::kMaxMessageBytes + 1, 'x');
        co_await ws->write(Context(), false, big);
        auto m = co_await ws->readMessage(Context());
        ending.set_value(m ? std::optional<net::CloseReason>(net::CloseReason{0, "a message"})
                           : net::closeReasonOf(m.error()));
        // Later connections just wait.
        for (;;) {
            auto more = co_await ws->readMessage(Context());
            if (!more) co_return;
        }
    };
    startRun(newClient());
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto reason = future.get();
    EXPECT_FALSE(reason) << "close frame " << reason->code << " " << reason->reason;
    EXPECT_TRUE(eventually([&] { return countStatus("Connection lost \u00b7 retrying\u2026") >= 1; }));
}

// What the control channel told its events, one short line per call.
class EventLines final : public ControlEvents {
public:
    void connected() override { add("connected"); }
    // Gives lines such as "lost: <reason> (100 ms)", or "not connected: ..." when the connection
    // had not been established. " unresolved" is added when the error carries errNameNotResolved,
    // whatever its text says.
    void disconnected(const Error& reason, bool wasConnected, std::chrono::milliseconds retryIn) override {
        add(std::string(wasConnected ? "lost: " : "not connected: ") + reason.text() + " (" +
            std::to_string(retryIn.count()) + " ms)" + (is(reason, net::errNameNotResolved) ? " unresolved" : ""));
    }
    void sessionOpened(const SessionEvent& s) override { add("opened " + s.sessionID + " for " + s.pairingID); }
    void sessionFailed(const SessionEvent& s, const Error& reason) override {
        // Recognised by the error's identity and written as a fixed phrase, so the expected lines
        // do not hang on system wording for a refused connection.
        add("failed " + s.sessionID + (is(reason, errSSHUnreachable) ? ": no SSH server" : ": " + reason.text()));
    }
    void sessionClosed(const SessionEvent& s, const SessionTotals& t) override {
        // For 100 bytes towards the phone and 50 from it, the line ends in "100 to, 50 from".
        add("closed " + s.sessionID + " " + std::to_string(t.toPhone) + " to, " + std::to_string(t.fromPhone) + " from");
    }
    std::vector<std::string> lines() { return log_.lines(); }
    bool has(const std::string& line) { return log_.has(line); }

private:
    void add(std::string line) { log_.add(std::move(line)); }
    test::LineLog log_;
};

// A session is told with the phone the service named, once open and once
// closed with what it moved each way; a connection's end with its reason
// and the wait before the next attempt.
TEST_F(ControlTest, EventsTellSessionsAndWhyAConnectionEnded) {
    EventLines events;
    // Run holds a plain pointer to this local object, so stopRun has to come before the test
    // returns; TearDown would be too late.
    events_ = &events;
    startRun(newClient());
    ASSERT_TRUE(eventually([&] { return events.has("connected"); }));
    const std::string phone = uuid(500);
    send(R"({"sessionID":")" + uuid(1) + R"(","pairingID":")" + phone + "\"}");
    // Waits for both ends, the attach socket and the local connection, because the test drives
    // each of them next.
    ASSERT_TRUE(eventually([&] { return attachCount() == 1 && local_.accepted() == 1; }));
    Socket attach;
    {
        std::lock_guard lock(mutex_);
        attach = attaches_[0].second;
    }
    ASSERT_TRUE(runSync([](Socket ws) -> asio::awaitable<Status> {
        std::string bytes(50, 'p');
        co_return co_await ws->write(Context(), true, bytes);
    }(attach)));
    // The bytes must have arrived before the session is closed, or the totals in its closing line
    // would depend on timing.
    ASSERT_TRUE(eventually([&] { return local_.received().size() == 50; }));
    local_.sendToAll(std::string(100, 's'));
    // Reading on the phone's side waits until the relay has passed on the 100 bytes, so that they
    // are in the count.
    ASSERT_TRUE(runSync([](Socket ws) -> asio::awaitable<Status> {
        auto m = co_await ws->readMessage(Context());
        if (!m) co_return fail(std::move(m.error()));
        co_return Status{};
    }(attach)));
    // A request without a pairing, or with one that is not an ID, is
    // served all the same.
    send(R"({"sessionID":")" + uuid(2) + R"(","pairingID":7})");
    // The line ends right after "for ": a pairing that is no ID becomes an empty one and does not
    // end the connection, unlike a sessionID of the wrong type.
    ASSERT_TRUE(eventually([&] { return events.has("opened " + uuid(2) + " for "); }));
    attach->closeAbruptly();
    ASSERT_TRUE(eventually([&] { return events.has("closed " + uuid(1) + " 100 to, 50 from"); }));

    online_ = false;
    ASSERT_TRUE(eventually([&] { return countStatus("Connection lost \u00b7 retrying\u2026") == 1; }));
    online_ = true;
    ASSERT_TRUE(eventually([&] { return countStatus("Connected") == 2; }));
    stopRun();
    // Compares the whole log, so the order counts too: the open session is closed before the loss
    // of its connection is reported, and no extra event slips in.
    EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                  "connected",
                                  "opened " + uuid(1) + " for " + phone,
                                  "opened " + uuid(2) + " for ",
                                  "closed " + uuid(1) + " 100 to, 50 from",
                                  // The connection's end closes the other session.
                                  "closed " + uuid(2) + " 0 to, 0 from",
                                  "lost: The service counts this computer as offline (100 ms)",
                                  "connected",
                              }));
}

// A session whose SSH server does not answer is told as such; the
// service's name that does not resolve, as a connection not made.
TEST_F(ControlTest, EventsTellAMissingSSHServerAndAnUnresolvedName) {
    EventLines events;
    events_ = &events;
    {
        LocalServer gone;
        settings_.Port = gone.port();
    }  // closed: nothing listens there now
    startRun(newClient());
    ASSERT_TRUE(eventually([&] { return events.has("connected"); }));
    send(R"({"sessionID":")" + uuid(3) + "\"}");
    ASSERT_TRUE(eventually([&] { return events.has("failed " + uuid(3) + ": no SSH server"); }));
    stopRun();
    // The local SSH server is tried first; since that failed, the service saw no attach request at
    // all.
    EXPECT_EQ(attachCount(), 0u);

    // Injected: nothing looks the name up.
    ClientOptions options;
    options.http.resolver = [](std::string host) -> asio::awaitable<Result<std::vector<std::string>>> {
        co_return fail(Error(host + ": no such name"));
    };
    options.timings.firstDelay = 100ms;
    auto unresolved = Client::New("https://connect.invalid", options);
    ASSERT_TRUE(unresolved);
    // A second recorder keeps the events of the first run out of the lines checked below. It is
    // set before startRun, which is when it is picked up.
    EventLines more;
    events_ = &more;
    stop_ = Context();
    startRun(*unresolved);
    ASSERT_TRUE(eventually([&] { return !more.lines().empty(); }));
    stopRun();
    // Retries may have added more lines by now. The first one belongs to the first attempt and so
    // carries the first delay of 100 ms.
    const std::string line = more.lines().front();
    EXPECT_TRUE(line.starts_with("not connected: Could not connect to the service (100 ms)")) << line;
    EXPECT_TRUE(line.ends_with(" unresolved")) << line;
}

TEST(LocalAddresses, OnlyPrivateAndLinkLocalIPv4FirstFour) {
    using IA = InterfaceAddress;
    EXPECT_EQ(pickLocalAddresses({{true, false, "192.168.1.20/24"},
                                  {true, false, "100.64.0.1/10"},
                                  {true, false, "2001:db8::1/64"}}),
              std::vector<std::string>{"192.168.1.20"});
    EXPECT_EQ(pickLocalAddresses({{true, true, "10.0.0.1/8"},      // loopback interface
                                  {false, false, "10.0.0.2/8"},    // down
                                  {true, false, "8.8.8.8/24"},     // public
                                  {true, false, "172.15.0.1/16"},  // just outside 172.16/12
                                  {true, false, "172.31.255.1/16"},
                                  {true, false, "169.254.3.4/16"},
                                  {true, false, "::ffff:10.1.2.3/104"},
                                  {true, false, "garbage"},
                                  {true, false, "172.31.255.1/16"},  // repeated
                                  {true, false, "192.168.0.1"},
                                  {true, false, "10.9.9.9/8"}}),
              (std::vector<std::string>{"172.31.255.1", "169.254.3.4", "10.1.2.3", "192.168.0.1"}));
    EXPECT_TRUE(pickLocalAddresses({}).empty());
    // The machine's real addresses are unknown to the test, so it checks just what must hold
    // anywhere: nothing that starts with 127. and at most four entries.
    for (const auto& a : localAddresses()) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
    EXPECT_LE(localAddresses().size(), 4u);
    (void)sizeof(IA);
}

// --- the relay on its own ---

class RelayTest : public ControlTest {
protected:
    // Runs attach for one session in the background.
    std::future<Status> attachAsync(Settings s, Context ctx, std::string id = uuid(77)) {
        client_ = newClient();
        // Calls attach directly, without a control channel. The future comes from std::async, so
        // its destructor waits for the session to end; a test must bring the session to an end
        // before it returns.
        return std::async(std::launch::async, [c = client_, s, ctx, id] {
            return runSync(c->attach(ctx, id, s));
        });
    }
    Socket attachSocket() {
        std::lock_guard lock(mutex_);
        // Null until the first attach socket arrives, which is what the tests poll for; afterwards
        // the newest one.
        return attaches_.empty() ? nullptr : attaches_.back().second;
    }
    static Status write(Socket ws, bool binary, std::string data) {
        return runSync([](Socket ws, bool b, std::string d) -> asio::awaitable<Status> {
            co_return co_await ws->write(Context(), b, d);
        }(ws, binary, std::move(data)));
    }
    static Result<net::WebSocketMessage> read(Socket ws) {
        return runSync([](Socket ws) -> asio::awaitable<Result<net::WebSocketMessage>> {
            // Nothing cancels this Context, so the call waits until a message or an error comes.
            Context limited;
            co_return co_await ws->readMessage(limited);
        }(ws));
    }
};

TEST_F(RelayTest, NoLocalServerMeansNoAttachSocket) {
    Settings s = settings_;
    {
        LocalServer gone;
        s.Port = gone.port();
    }  // closed: nothing listens there now
    // get() blocks until attach has given up. The pause below then leaves time for a late attach
    // request to show.
    auto result = attachAsync(s, Context()).get();
    EXPECT_FALSE(result);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(attachCount(), 0u);
}

TEST_F(RelayTest, BytesFlowBothWaysInBoundedMessages) {
    auto done = attachAsync(settings_, Context());
    ASSERT_TRUE(eventually([&] { return attachSocket() != nullptr && local_.accepted() == 1; }));
    Socket ws = attachSocket();
    ASSERT_TRUE(write(ws, true, ""));  // writes nothing, session goes on
    ASSERT_TRUE(write(ws, true, "SSH-2.0-phone\r\n"));
    ASSERT_TRUE(eventually([&] { return local_.received() == "SSH-2.0-phone\r\n"; }));

    std::string burst(40000, 'b');
    // A repeating a to z pattern instead of one letter, so that lost, doubled or swapped pieces
    // make the comparison fail.
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 26);
    local_.sendToAll(burst);
    std::string got;
    int messages = 0;
    // How the relay cuts the stream is left open: pieces are joined until all 40000 bytes are
    // there, and each piece is checked to be binary and within kRelayChunkBytes.
    while (got.size() < burst.size()) {
        auto m = read(ws);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_TRUE(m->binary);
        EXPECT_LE(m->payload.size(), kRelayChunkBytes);
        got += m->payload;
        ++messages;
    }
    EXPECT_EQ(got, burst);
    EXPECT_GE(messages, 2);

    // The SSH server closing ends the session; the socket is dropped.
    local_.closeAll();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // Nothing is left to read and the socket is gone, so the read fails instead of waiting.
    EXPECT_FALSE(read(ws));
}

TEST_F(RelayTest, TextMessageEndsTheSession) {
    auto done = attachAsync(settings_, Context());
    ASSERT_TRUE(eventually([&] { return attachSocket() != nullptr; }));
    // The relay accepts binary messages alone. A text message ends the session with its own error,
    // and the local connection is closed with it.
    ASSERT_TRUE(write(attachSocket(), false, "not ssh"));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Expected SSH bytes");
    EXPECT_TRUE(eventually([&] { return local_.closedByPeer() == 1; }));
}

TEST_F(RelayTest, CancellingClosesBothEnds) {
    Context ctx;
    auto done = attachAsync(settings_, ctx);
    ASSERT_TRUE(eventually([&] { return attachSocket() != nullptr && local_.accepted() == 1; }));
    // The session was given a copy of ctx, and cancelling this one reaches it. Both ends are up by
    // now, so the test covers a running session and not one still connecting.
    ctx.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return local_.closedByPeer() == 1; }));
    EXPECT_FALSE(read(attachSocket()));
}

TEST_F(RelayTest, OversizedMessageDropsTheSessionWithoutACloseFrame) {
    auto done = attachAsync(settings_, Context());
    ASSERT_TRUE(eventually([&] { return attachSocket() != nullptr && local_.accepted() == 1; }));
    Socket ws = attachSocket();
    ASSERT_TRUE(write(ws, true, std::string(net::kMaxMessageBytes + 1, 'x')));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto ended = read(ws);
    ASSERT_FALSE(ended);
    // A failed read without a close reason: the relay dropped the socket and did not send a close
    // frame, as the control channel does for its own oversized messages.
    EXPECT_FALSE(net::closeReasonOf(ended.error()));
    EXPECT_TRUE(eventually([&] { return local_.closedByPeer() == 1; }));
}

}  // namespace
}  // namespace fenn::remote
