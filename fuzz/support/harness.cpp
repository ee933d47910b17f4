/*
 * Runs the raw socket side of a conversation as coroutines, on one shared io_context with its own
 * thread. The loop and the listener are created on first use and then serve later calls too. The
 * socket helpers turn I/O errors into return values, and sendAndReadToEnd combines two of them to
 * write and read at once; the two header helpers work on strings alone.
 */
#include "support/harness.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/encoding.hpp"

namespace fenn::fuzz {

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Nothing joins the thread, and destroying a joinable std::thread terminates the process, so
// loop() keeps its one instance for good.
struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
};

}  // namespace

asio::io_context& loop() {
    static Loop* const running = new Loop;
    return running->io;
}

tcp::acceptor& loopbackAcceptor() {
    static tcp::acceptor* const acceptor = [] {
        auto* a = new tcp::acceptor(loop());
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        a->open(at.protocol());
        a->set_option(tcp::acceptor::reuse_address(true));
        a->bind(at);
        a->listen();
        return a;
    }();
    return *acceptor;
}

asio::awaitable<bool> writeAll(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), tuple);
    co_return !ec;
}

asio::awaitable<std::string> readHead(tcp::socket& socket, size_t limit) {
    std::string head;
    char buffer[1024];
    for (;;) {
        // Whatever came after the head (a request body) is dropped: no
        // target here looks at it.
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        if (ec) co_return std::string();
        head.append(buffer, n);
        if (const size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
            head.resize(end + 4);
            co_return head;
        }
        if (head.size() > limit) co_return std::string();
    }
}

asio::awaitable<std::string> readToEnd(tcp::socket& socket, size_t limit) {
    std::string got;
    char buffer[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        // Reading goes on past the limit so that the sender does not stall. With a limit of 10 and
        // 8 bytes held, a read of 5 adds 2.
        if (got.size() < limit) got.append(buffer, std::min(n, limit - got.size()));
        if (ec) co_return got;
    }
}

std::string acceptKeyFor(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    // The raw 20-byte digest is encoded, not its hex text, which gives 28 characters.
    return base64Encode(std::span<const uint8_t>(digest, length), Base64::Std);
}

std::string headerValue(std::string_view head, std::string_view name) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    // Only the search uses the lowered copy; its positions also fit head, so the value keeps its
    // case. The leading line break stops a name from matching inside another, as `Key` in
    // `X-Key:`.
    const std::string text = lower(head);
    const std::string wanted = "\r\n" + lower(name) + ":";
    const size_t at = text.find(wanted);
    if (at == std::string::npos) return {};
    size_t begin = at + wanted.size();
    while (begin < head.size() && head[begin] == ' ') ++begin;
    const size_t end = head.find("\r\n", begin);
    return std::string(head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

namespace {

asio::awaitable<void> sendThenEnd(tcp::socket& socket, std::string_view bytes) {
    (void)co_await writeAll(socket, bytes);
    // Only the sending half is closed, so the peer sees the end while its answer can still be
    // read.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<std::string> sendAndReadToEnd(tcp::socket& socket, std::string_view bytes) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both run at once: sending everything first could block for good if the peer stopped reading
    // until its own output was taken.
    co_return co_await (sendThenEnd(socket, bytes) && readToEnd(socket));
}

}  // namespace fenn::fuzz
