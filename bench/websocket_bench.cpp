// Binary messages through a loopback WebSocket, both ends on one thread as
// in a relay process: what each message and each byte costs beyond the
// socket itself. The anchor is the same bytes through a bare TCP
// connection in chunks of the same size, also on one thread.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/server.hpp"
#include "net/websocket.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A round sends only whole messages: 4096 divides this exactly into 16,384 messages, while 65,528
// gives 1,024 messages and 67,100,672 bytes, 8,192 short.
constexpr size_t kBytesPerRound = 64 << 20;

// The work guard keeps io.run() from returning while nothing is pending. The thread uses io as
// soon as it starts, so it must stay the last member.
struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        // stop() lets run() return even with operations still pending, such as a server waiting
        // for connections; the join might otherwise never end.
        work.reset();
        io.stop();
        thread.join();
    }
    // Starts the task on the loop's thread and blocks the caller until it ends, rethrowing what it
    // threw. Called from the loop's own thread it would wait for itself forever.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

void WebSocketMessages(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Loop loop;
    std::promise<void> drained;
    std::atomic<size_t> received{0};
    size_t target = 0;
    auto server = fenn::net::HttpServer::start(
        loop.io.get_executor(), {},
        [&](std::shared_ptr<fenn::net::ServerExchange> ex) -> asio::awaitable<fenn::net::ServerResponse> {
            const fenn::Context forever;
            auto socket = co_await ex->acceptWebSocket(forever, fenn::net::kMaxMessageBytes);
            if (!socket) co_return fenn::net::ServerResponse{};
            fenn::net::WebSocketMessage message;
            while (co_await (*socket)->readMessageInto(forever, message)) {
                // fetch_add returns the count before this message, so the size is added again to
                // get the new total. At 4096 bytes the 16,384th message takes it from 67,104,768
                // to 67,108,864 and matches once; a second set_value on the same promise would
                // throw.
                if (received.fetch_add(message.payload.size()) + message.payload.size() == target) drained.set_value();
            }
            co_return fenn::net::ServerResponse{};
        });
    if (!server) {
        state.SkipWithError("server did not start");
        return;
    }
    fenn::net::WebSocketOptions options;
    options.proxy = std::nullopt;
    auto url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/";
    auto dialled = loop.run(fenn::net::WebSocket::dial(fenn::Context(), url, {}, options));
    if (!dialled) {
        state.SkipWithError(dialled.error().text().c_str());
        return;
    }
    std::shared_ptr<fenn::net::WebSocket> socket = std::move(*dialled);
    const std::string payload(size, 'x');
    for (auto _ : state) {
        drained = std::promise<void>();
        auto done = drained.get_future();
        received = 0;
        target = kBytesPerRound / size * size;
        loop.run([](std::shared_ptr<fenn::net::WebSocket> ws, const std::string& p, size_t n) -> asio::awaitable<bool> {
            for (size_t i = 0; i < n; ++i)
                if (!co_await ws->write(fenn::Context(), true, p)) co_return false;
            co_return true;
        }(socket, payload, kBytesPerRound / size));
        // Finished writes do not mean that the far end has read them, so the round is timed until
        // the last byte is counted.
        done.wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBytesPerRound / size * size)));
    socket->closeAbruptly();
}

void TcpChunks(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Loop loop;
    tcp::acceptor acceptor(loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(loop.io), server(loop.io);
    auto accepted = acceptor.async_accept(server, asio::use_future);
    client.connect(acceptor.local_endpoint());
    accepted.get();
    client.set_option(tcp::no_delay(true));
    const std::string payload(size, 'x');
    for (auto _ : state) {
        loop.run([](tcp::socket& c, tcp::socket& s, const std::string& p, size_t n) -> asio::awaitable<void> {
            std::vector<char> buffer(p.size());
            for (size_t i = 0; i < n; ++i) {
                // The kernel takes each chunk whole before its read starts, so a chunk must fit in
                // the two sockets' buffers or the write would never finish.
                co_await asio::async_write(c, asio::buffer(p), asio::use_awaitable);
                co_await asio::async_read(s, asio::buffer(buffer), asio::use_awaitable);
            }
        }(client, server, payload, kBytesPerRound / size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBytesPerRound / size * size)));
}

}  // namespace

// Wall time is measured because the transfer runs on the loop's thread, which the CPU time of the
// benchmark thread does not include.
BENCHMARK(WebSocketMessages)->Arg(4096)->Arg(32768)->Arg(65528)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TcpChunks)->Arg(4096)->Arg(32768)->Arg(65528)->UseRealTime()->Unit(benchmark::kMillisecond);
