/*
 * Runs the computer's side of the service as coroutines on one io_context thread, while the test
 * calls in from its own thread. start opens the control socket and waits for the greeting, then
 * leaves readControl running, which records each message and spawns a session for each request it
 * can decode. A session dials its own attach socket and either echoes or relays to the local port.
 * Messages and the list of sockets are shared under the mutex, and the counters are atomics. The
 * destructor closes the sockets first, then stops the loop and joins the thread.
 */
#include "support/test_computer.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/json.hpp"
#include "net/websocket.hpp"

namespace fenn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Only the "sessionID" field of a request is mapped, as that is all a session needs to build its
// attach URL.
struct SessionRequest {
    std::string SessionID;
    static constexpr auto jsonFields() { return std::tuple{json::field<&SessionRequest::SessionID>("sessionID")}; }
};

net::WebSocketOptions options() {
    net::WebSocketOptions o;
    o.proxy = std::nullopt;
    return o;
}

}  // namespace

// The coroutines that outlive start hold a shared_ptr to this through shared_from_this, so the
// state must be created by make_shared.
struct TestComputer::State : std::enable_shared_from_this<State> {
    std::string service, deviceID, token;
    uint16_t targetPort = 0;
    asio::io_context io{1};
    // Keeps io.run() from returning while nothing is queued; the thread starts before the first
    // coroutine is spawned.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> messages;
    std::vector<std::shared_ptr<net::WebSocket>> sockets;  // closed on stop
    std::shared_ptr<net::WebSocket> control;
    std::atomic<int> started{0}, ended{0};
    std::atomic<bool> controlEnded{false};

    std::string wsBase() const { return "ws" + service.substr(4); }

    void keep(const std::shared_ptr<net::WebSocket>& s) {
        std::lock_guard lock(mutex);
        sockets.push_back(s);
    }

    asio::awaitable<Status> connect() {
        const Context forever;
        const std::string url = wsBase() + "/v1/control/" + deviceID;
        net::Headers headers{{"Authorization", "Bearer " + token}};
        auto socket = co_await net::WebSocket::dial(forever, url, headers, options());
        if (!socket) co_return fail(socket.error());
        control = std::move(*socket);
        keep(control);
        // The greeting is consumed here, so it never shows up in messages. Anything but a text
        // message "ready" fails the start.
        auto ready = co_await control->readMessage(forever);
        if (!ready) co_return fail(ready.error());
        if (ready->binary || ready->payload != "ready") co_return fail(Error("bad greeting"));
        co_return Status();
    }

    asio::awaitable<void> readControl() {
        auto self = shared_from_this();
        const Context forever;
        for (;;) {
            auto message = co_await control->readMessage(forever);
            if (!message) break;
            SessionRequest request;
            // Session requests are recorded below like other messages, so they count in
            // waitForMessages too.
            if (message->payload.starts_with("{") && json::decode(message->payload, request)) {
                asio::co_spawn(io, session(request.SessionID), asio::detached);
            }
            // Taken after this round's co_await and released at the end of the round, so the mutex
            // is never held while the coroutine is suspended.
            std::lock_guard lock(mutex);
            messages.push_back(message->payload);
            changed.notify_all();
        }
        controlEnded = true;
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    // The id is taken by value because the detached coroutine outlives the request it came from. A
    // failed dial still counts as started and ended, so once the two counters are equal no counted
    // session is in progress.
    asio::awaitable<void> session(std::string id) {
        auto self = shared_from_this();
        ++started;
        const Context forever;
        const std::string url = wsBase() + "/v1/attach/" + deviceID + "/" + id;
        net::Headers headers{{"Authorization", "Bearer " + token}};
        auto dialled = co_await net::WebSocket::dial(forever, url, headers, options());
        if (dialled) {
            std::shared_ptr<net::WebSocket> socket = std::move(*dialled);
            keep(socket);
            if (targetPort == 0) {
                for (;;) {
                    auto message = co_await socket->readMessage(forever);
                    if (!message) break;
                    auto sent = co_await socket->write(forever, message->binary, message->payload);
                    if (!sent) break;
                }
            } else {
                co_await relay(socket);
            }
            socket->closeAbruptly();
        }
        ++ended;
    }

    // Each direction has its own coroutine, and the end of one ends the other: when the local side
    // finishes, the WebSocket is closed and the read loop below stops; when the WebSocket
    // finishes, the local socket is closed and its pending read fails. If the connect fails,
    // session closes the WebSocket.
    asio::awaitable<void> relay(std::shared_ptr<net::WebSocket> socket) {
        auto local = std::make_shared<tcp::socket>(io);
        const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), targetPort);
        auto [ec] = co_await local->async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(
            io,
            [](std::shared_ptr<tcp::socket> from, std::shared_ptr<net::WebSocket> to) -> asio::awaitable<void> {
                std::vector<char> buffer(32768);
                const Context forever;
                for (;;) {
                    auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                    // Bytes are forwarded before the error is looked at, so data that arrives with
                    // the end of the stream is not lost.
                    if (n > 0) {
                        const std::string_view bytes(buffer.data(), n);
                        if (!co_await to->write(forever, true, bytes)) break;
                    }
                    if (rec) break;
                }
                to->closeAbruptly();
            }(local, socket),
            asio::detached);
        const Context forever;
        for (;;) {
            auto message = co_await socket->readMessage(forever);
            // A text message ends the relay just as a closed socket does.
            if (!message || !message->binary) break;
            auto [wec, n] = co_await asio::async_write(*local, asio::buffer(message->payload), asio::as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        boost::system::error_code ignored;
        local->close(ignored);
    }
};

Result<std::unique_ptr<TestComputer>> TestComputer::start(std::string service, std::string deviceID,
                                                          std::string hostToken, uint16_t targetPort) {
    auto state = std::make_shared<State>();
    state->service = std::move(service);
    state->deviceID = std::move(deviceID);
    state->token = std::move(hostToken);
    state->targetPort = targetPort;
    // The thread must be running before connect is waited for, since it is what drives the
    // coroutine. It holds a raw pointer, which stays valid because the destructor joins it before
    // letting go of the state.
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
    auto connected = asio::co_spawn(state->io, state->connect(), asio::use_future);
    Status st = fail(Error("the control socket did not open"));
    if (connected.wait_for(20s) == std::future_status::ready) st = connected.get();
    // Built before the status is checked so that on failure its destructor joins the thread;
    // destroying a joinable std::thread would terminate the process.
    auto computer = std::unique_ptr<TestComputer>(new TestComputer(state));
    if (!st) return fail(st.error());
    asio::co_spawn(state->io, state->readControl(), asio::detached);
    return computer;
}

TestComputer::TestComputer(std::shared_ptr<State> state) : state_(std::move(state)) {}

TestComputer::~TestComputer() {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& s : state_->sockets) s->closeAbruptly();
    }
    state_->work.reset();
    // Gives the thread a moment to run the coroutines woken by the closes before stop makes run()
    // return, whatever is still queued.
    std::this_thread::sleep_for(20ms);
    state_->io.stop();
    state_->thread.join();
}

std::vector<std::string> TestComputer::controlMessages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

int TestComputer::sessionsStarted() const { return state_->started.load(); }
int TestComputer::sessionsEnded() const { return state_->ended.load(); }
bool TestComputer::controlEnded() const { return state_->controlEnded.load(); }

// The count is tested before waiting, so messages that came earlier satisfy it at once. The end of
// the control socket does not cut the wait short.
bool TestComputer::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
}

}  // namespace fenn::test
