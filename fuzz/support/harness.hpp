// What the network fuzz targets share: one io_context on a thread of its
// own for the whole run (a connection per input is cheap, a loop per input
// is not), a bounded wait that turns a hang into a crash report with the
// input saved, and the raw far end's socket chores.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/check.hpp"

namespace fenn::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

// The loop every iteration runs on. Never destroyed: libFuzzer leaves
// through exit() from its own thread, and a joined io thread would have to
// outlive every static that its handlers touch.
asio::io_context& loop();

// Runs `work` on the loop and waits at most `limit` for it. A run that
// does not end in time is reported as a hang and the process aborts, so
// libFuzzer keeps the input: a hang must never pass for a quiet run.
template <class T>
T runBounded(asio::awaitable<T> work, std::chrono::milliseconds limit, const char* what) {
    auto future = asio::co_spawn(loop(), std::move(work), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "==fenn-fuzz== hang: %s did not end within %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    return future.get();
}

// A listener on 127.0.0.1 and a free port, on the loop.
tcp::acceptor& loopbackAcceptor();

// The raw far end's chores, without throwing: they report failure by
// returning false / empty.
asio::awaitable<bool> writeAll(tcp::socket& socket, std::string_view bytes);
// Reads up to and including the first blank line (at most `limit` bytes);
// empty when the connection ended or the limit was reached first.
asio::awaitable<std::string> readHead(tcp::socket& socket, size_t limit = 64 * 1024);
// Everything the other side sends until it closes, at most `limit` bytes
// kept (the rest is read and dropped).
asio::awaitable<std::string> readToEnd(tcp::socket& socket, size_t limit = 1024 * 1024);

// Sends `bytes` and ends our side of the connection, while reading what the
// other side sends until it closes (as readToEnd); a peer that gives up
// early need not take everything.
asio::awaitable<std::string> sendAndReadToEnd(tcp::socket& socket, std::string_view bytes);

// The Sec-WebSocket-Accept value for `key`.
std::string acceptKeyFor(std::string_view key);
// The value of header `name` (any case) in an HTTP head, or empty.
std::string headerValue(std::string_view head, std::string_view name);

}  // namespace fenn::fuzz
