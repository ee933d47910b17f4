// The frame layer on the wire: hand-written frames (the examples of the
// WebSocket standard among them) against our client and server, and
// Beast's WebSocket stream as an independent far end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/encoding.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "net/websocket_fixture.hpp"
#include "net/websocket_frame.hpp"
#include "support/web_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace fenn::net {
namespace {

using Exchange = std::shared_ptr<ServerExchange>;

using test::directOptions;

// Works out the accept value apart from the code under test: the key as text, the fixed suffix of
// the standard, SHA-1 over both, then base64 of the raw 20 digest bytes, not of their hex form.
std::string acceptKeyFor(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    return base64Encode(std::span<const uint8_t>(digest, length), Base64::Std);
}

// Searches a lower-case copy, which has the same length, so the offsets found there hold in the
// original, from which the value is taken with its case intact. The leading line break in `wanted`
// keeps the name from matching inside a value or at the end of a longer name. A missing header
// gives an empty string.
std::string headerValue(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::string wanted = "\r\n" + name + ":";
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(wanted);
    if (at == std::string::npos) return {};
    size_t begin = at + wanted.size();
    while (head[begin] == ' ') ++begin;
    // If no line break follows, the count becomes huge and substr returns the rest of the text.
    return head.substr(begin, head.find("\r\n", begin) - begin);
}

// A frame as a client sends it: masked with `key`.
std::string maskedFrame(uint8_t first, const std::string& payload, const std::string& key = "\x37\xfa\x21\x3d") {
    // The payload may be 125 bytes at most: 126 and 127 in the length byte announce longer forms,
    // which are not written here. The key must have four bytes, since `key[i % 4]` walks through
    // them.
    std::string frame(1, static_cast<char>(first));
    frame += static_cast<char>(0x80 | payload.size());  // short payloads only
    frame += key;
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// `first` is kept as it came, FIN bit and opcode together, so that tests can compare it whole:
// 0x8A is a final pong.
struct SentFrame {
    uint8_t first = 0;
    bool masked = false;
    std::string payload;
};

// Frames a peer sent, unmasked; stops at what is incomplete.
std::vector<SentFrame> parseFrames(const std::string& bytes) {
    std::vector<SentFrame> frames;
    size_t at = 0;
    // A frame needs at least its two fixed bytes before its length and mask bit can be read.
    while (at + 2 <= bytes.size()) {
        SentFrame f;
        f.first = static_cast<uint8_t>(bytes[at]);
        f.masked = (bytes[at + 1] & 0x80) != 0;
        size_t length = bytes[at + 1] & 0x7F;
        size_t header = 2;
        if (length == 126) {
            if (at + 4 > bytes.size()) break;
            // The casts to uint8_t matter where char is signed: a byte such as 0xF0 would
            // otherwise be extended with ones and spoil the length.
            length = (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]);
            header = 4;
        } else if (length == 127) {
            break;  // not expected from the cases here
        }
        // Taken before the header grows by the key, so it marks the first key byte, while `at +
        // header` below marks the payload.
        const size_t keyAt = at + header;
        if (f.masked) header += 4;
        // A frame whose payload has not fully arrived is left out, and the frames before it are
        // still returned.
        if (at + header + length > bytes.size()) break;
        f.payload = bytes.substr(at + header, length);
        if (f.masked)
            for (size_t i = 0; i < length; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ bytes[keyAt + i % 4]);
        frames.push_back(f);
        // The masked "Hello" moves this by 11: two fixed bytes, four of key and five of payload.
        at += header + length;
    }
    return frames;
}

// Gives 0 for a frame that is not a close or that carries no code; 0 is no valid close code, so it
// cannot be mistaken for one. The bytes 03 f0 give 1008.
uint16_t closeCodeOf(const SentFrame& f) {
    if ((f.first & 0x0F) != 0x8 || f.payload.size() < 2) return 0;
    return static_cast<uint16_t>((uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]));
}

// A server written by hand: answers the opening handshake, sends `frames`
// as given, and collects what the client sends until it closes (or a
// second passes).
class RawServer {
public:
    // The acceptor is already listening when the thread starts, since members are set up before
    // this body runs. A client may therefore dial as soon as the constructor returns, even if
    // serve() has not reached its accept.
    explicit RawServer(std::string frames) : frames_(std::move(frames)) {
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must end before the members it uses are destroyed. As the accept has no time
    // limit, a test that creates a server must also connect to it.
    ~RawServer() {
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Joining first makes it sound to read `received_` without a lock. The call thus waits until
    // the client closes or falls silent, which is why tests close the client first where they can.
    // A second call finds the thread joined and returns the same bytes.
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void serve() {
        // An exception that leaves a thread's function ends the whole program. Caught here, a
        // failed accept or handshake just leaves `received_` as it is, and the test's own checks
        // report it.
        try {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            asio::streambuf head;
            // This may read past the blank line, and such bytes would not reach `received_`. A
            // client that waits for the 101 before sending frames has sent none by now.
            asio::read_until(socket, head, "\r\n\r\n");
            const std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Accept: " +
                                       acceptKeyFor(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
            // A client that gave up early may not take all of it.
            boost::system::error_code ignored;
            // The answer and the frames go out in one write, so the client may find frame bytes in
            // the same read as the end of the handshake and must not lose them.
            asio::write(socket, asio::buffer(answer + frames_), ignored);
            // The limit applies to each recv by itself, so collecting ends after a second of
            // silence, not a second after the start.
            timeval limit{1, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
                // 0 means that the client closed; a negative result is a timeout or a reset
                // connection. All of them end the collecting, and what came before is kept.
                if (n <= 0) break;
                received_.append(buffer, static_cast<size_t>(n));
            }
        } catch (const std::exception&) {
        }
    }

    asio::io_context io_;
    // Port 0 lets the system pick a free one, so tests that run side by side do not collide.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // Read back from the bound acceptor, so this member must stay declared after it, as the
    // acceptor must after `io_`.
    uint16_t port_ = acceptor_.local_endpoint().port();
    std::string frames_;
    std::string received_;
    std::thread thread_;
};

// Adds nothing to the fixture but a suite name. The coroutines run on the fixture's single loop
// thread while the test's own thread blocks in run(), so the tests can be written as plain
// sequential steps.
class WebSocketFramesTest : public test::LoopTest {};

// What a server may send a client, and how the client must take it: read
// through a socket below, and by the frame codec alone.
struct ClientCase {
    std::string name;
    std::string frames;
    std::optional<std::string> message;  // nullopt: the read fails
    // It stays 0 in the cases that yield a message; the codec test reads that as no refusal.
    uint16_t closeSent = 0;              // the close code the client sends back
};

std::vector<ClientCase> clientCases() {
    // Sized to the limit: 65536 bytes must be taken and 65537 refused. The socket test gets that
    // limit from the default options and the codec test from kMaxMessageBytes, so changing either
    // one means changing these cases too.
    const std::string big(65536, 'b');
    // Literals that hold a NUL are given their size, or std::string would cut them there. The
    // refusals fall into three groups: 1009 for a message too long, 1007 for text that is not
    // UTF-8, and 1002 for the other broken frames.
    return {
        {"text", std::string("\x81\x05Hello"), "Hello"},
        {"fragmented", std::string("\x01\x03Hel\x80\x02lo"), "Hello"},
        {"ping between fragments", std::string("\x01\x03Hel\x89\x05Hello\x80\x02lo"), "Hello"},
        {"16-bit length", std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'x'), std::string(256, 'x')},
        {"64-bit length, at the limit", std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) + big, big},
        {"over the limit", std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x01", 10) + big + "b", std::nullopt,
         1009},
        {"masked by the server", std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"), std::nullopt, 1002},
        {"reserved bit", std::string("\xc1\x05Hello"), std::nullopt, 1002},
        {"length not in shortest form", std::string("\x82\x7e\x00\x05hello", 9), std::nullopt, 1002},
        {"unknown opcode", std::string("\x83\x00", 2), std::nullopt, 1002},
        {"fragmented control frame", std::string("\x09\x00", 2), std::nullopt, 1002},
        {"long control frame", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), std::nullopt, 1002},
        {"continuation first", std::string("\x80\x02lo"), std::nullopt, 1002},
        {"message inside a message", std::string("\x01\x03Hel\x81\x02lo"), std::nullopt, 1002},
        {"text not UTF-8", std::string("\x81\x02\xc3\x28"), std::nullopt, 1007},
        {"reserved close code", std::string("\x88\x02\x03\xed"), std::nullopt, 1002},
        {"close frame of one byte", std::string("\x88\x01\x03"), std::nullopt, 1002},
    };
}

TEST_F(WebSocketFramesTest, ClientReadsWellFormedFramesAndRefusesBrokenOnes) {
    for (const auto& c : clientCases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and connection, since a refused frame finishes the socket.
        RawServer server(c.frames);
        // The handshake is sound in each case, so the dial has to succeed; a refusal may come only
        // from the read.
        auto socket = run(WebSocket::dial(Context(), server.url(), {}, directOptions()));
        ASSERT_TRUE(socket) << socket.error().text();
        auto message = run((*socket)->readMessage(Context()));
        if (c.message) {
            ASSERT_TRUE(message) << message.error().text();
            EXPECT_EQ(message->payload, *c.message);
            // Chosen by the case's name: rename the case in the list and this check is skipped
            // without a failure.
            if (c.name == "ping between fragments") {
                // The ping is answered, masked as everything a client sends.
                (*socket)->closeAbruptly();
                // The client was closed just before, so the server's recv ends at once instead of
                // waiting out its second.
                const auto sent = parseFrames(server.received());
                ASSERT_FALSE(sent.empty());
                // FIN and opcode 0xA, a pong, carrying the ping's payload back. The client sent it
                // from within readMessage, with no call by the test.
                EXPECT_EQ(sent[0].first, 0x8A);
                EXPECT_TRUE(sent[0].masked);
                EXPECT_EQ(sent[0].payload, "Hello");
            }
            (*socket)->closeAbruptly();
            continue;
        }
        ASSERT_FALSE(message);
        const auto sent = parseFrames(server.received());
        // The close is the one thing the client sent: no pong and no second close.
        ASSERT_EQ(sent.size(), 1u) << message.error().text();
        EXPECT_TRUE(sent[0].masked);
        EXPECT_EQ(closeCodeOf(sent[0]), c.closeSent) << message.error().text();
        // The socket is finished.
        EXPECT_FALSE(run((*socket)->write(Context(), true, "x")));
    }
}

// The same cases through the codec, without a socket: the message, or the
// refusal with the close code the client answers it with.
TEST(WebSocketFramesCodec, ClientCasesDecodeAsTheyReadOnTheWire) {
    for (const auto& c : clientCases()) {
        SCOPED_TRACE(c.name);
        frame::FrameDecoder decoder(/*fromServer=*/true, kMaxMessageBytes);
        std::vector<frame::FrameDecoder::Event> events;
        decoder.feed(c.frames, events);
        std::optional<std::string> message;
        uint16_t refusedWith = 0;
        for (const auto& e : events) {
            // Keeps the first message only, as the socket test reads just one.
            if (auto* m = std::get_if<frame::FrameDecoder::Message>(&e); m != nullptr && !message) message = m->payload;
            if (auto* broken = std::get_if<frame::ProtocolError>(&e)) refusedWith = broken->closeCode;
        }
        // Compares two optionals: two empty ones are equal, so this also checks that a refused
        // case yields no message.
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(refusedWith, c.closeSent);
    }
}

// Frame-like noise: a valid first byte now and then, lengths of every
// form, truncated streams.
std::string frameNoise(std::mt19937& random) {
    // Takes raw generator output with masks and remainders, not a standard distribution, whose
    // results may differ between libraries. A seed therefore gives the same noise everywhere.
    auto byte = [&random] { return static_cast<char>(random() & 0xFF); };
    std::string noise;
    const int frames = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < frames; ++f) {
        // Seven first bytes that are valid in themselves and one drawn at random. `sizeof` counts
        // the entries because each is one byte.
        const char firsts[] = {'\x81', '\x82', '\x01', '\x80', '\x89', '\x8a', '\x88', byte()};
        noise += firsts[random() % sizeof firsts];
        // 05 and 7d are lengths in themselves (5 and 125), while 7e and 7f make the decoder take
        // the next two or eight random bytes as the length.
        const char lengths[] = {'\x05', '\x7d', '\x7e', '\x7f', byte()};
        noise += lengths[random() % sizeof lengths];
        // The 0 to 299 bytes that follow are not matched to the length just written. A frame may
        // end early, or swallow the start of the next one as its payload.
        const size_t tail = random() % 300;
        for (size_t i = 0; i < tail; ++i) noise += byte();
    }
    return noise;
}

// Whatever a server sends, a read ends with a message or an error, and
// never with more than the limit.
TEST_F(WebSocketFramesTest, ArbitraryBytesFromTheServerEndEveryReadCleanly) {
    // The seed is fixed, so a failing round can be repeated. The codec test below uses the same
    // seed and draws nothing else from it, so its first 150 rounds get the same noise as these.
    std::mt19937 random(20261215);
    for (int round = 0; round < 150; ++round) {
        const std::string noise = frameNoise(random);
        RawServer server(noise);
        WebSocketOptions options = directOptions();
        // A low limit, so that random two-byte lengths often exceed it and the refusal is met as
        // well as the reading.
        options.readMessageMax = 1024;
        auto socket = run(WebSocket::dial(Context(), server.url(), {}, options));
        ASSERT_TRUE(socket) << socket.error().text();
        // Bounds the reads of a round. When the noise stops in the middle of a frame, the read
        // waits until the server has heard nothing for a second and closes the connection, and
        // then fails.
        for (int reads = 0; reads < 8; ++reads) {
            auto message = run((*socket)->readMessage(Context()));
            if (!message) break;
            EXPECT_LE(message->payload.size(), 1024u);
        }
        (*socket)->closeAbruptly();
    }
}

// The same noise, many more rounds of it, through the codec alone: no
// message over the limit, and nothing after the end of the reading.
TEST(WebSocketFramesCodec, ArbitraryBytesDecodeCleanly) {
    std::mt19937 random(20261215);
    // Without sockets or threads a round costs little, hence far more of them than in the test
    // above.
    for (int round = 0; round < 5000; ++round) {
        const std::string noise = frameNoise(random);
        frame::FrameDecoder decoder(/*fromServer=*/true, 1024);
        std::vector<frame::FrameDecoder::Event> events;
        decoder.feed(noise, events);
        for (size_t i = 0; i < events.size(); ++i) {
            if (auto* m = std::get_if<frame::FrameDecoder::Message>(&events[i])) {
                EXPECT_LE(m->payload.size(), 1024u);
            }
            // A refusal and a close frame both end the reading, so either may stand only as the
            // last event, even when more noise follows it in the same feed.
            const bool last = std::holds_alternative<frame::ProtocolError>(events[i]) ||
                              std::holds_alternative<frame::FrameDecoder::Close>(events[i]);
            if (last) {
                EXPECT_EQ(i + 1, events.size()) << "events after the end of the reading";
            }
        }
    }
}

TEST_F(WebSocketFramesTest, ClientAnswersTheServersCloseWithTheSameCode) {
    // The length 0x19 is 25: two bytes of code, 03 f0 for 1008, and the 23 letters and spaces of
    // the reason.
    RawServer server(std::string("\x88\x19\x03\xf0Relay allowance reached"));
    auto socket = run(WebSocket::dial(Context(), server.url(), {}, directOptions()));
    ASSERT_TRUE(socket) << socket.error().text();
    auto message = run((*socket)->readMessage(Context()));
    ASSERT_FALSE(message);
    // The read reports the server's close as an error, and the code and reason are recovered from
    // that error.
    auto reason = closeReasonOf(message.error());
    ASSERT_TRUE(reason) << message.error().text();
    EXPECT_EQ(reason->code, 1008);
    EXPECT_EQ(reason->reason, "Relay allowance reached");
    const auto sent = parseFrames(server.received());
    // The read itself sent the answer; the test has neither written nor closed anything by now.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(closeCodeOf(sent[0]), 1008);
}

// Our server against a client written by hand.
TEST_F(WebSocketFramesTest, ServerTakesMaskedFramesOnlyAndChecksTheHandshake) {
    // The handler refers to this promise and fulfils it from the server's side. A promise can be
    // set only once, so a fresh one is assigned before the next exchange that gets as far as a
    // message. It is declared before the server so that it outlives the handler.
    std::promise<std::string> seen;
    auto server = test::TestWebServer::start([&seen](Exchange ex) -> asio::awaitable<ServerResponse> {
        auto socket = co_await ex->acceptWebSocket(Context(), kMaxMessageBytes);
        // A refused upgrade leaves before `seen` is touched. The last three exchanges depend on
        // that, because the second promise has been fulfilled by then.
        if (!socket) co_return ServerResponse{};
        auto message = co_await (*socket)->readMessage(Context());
        seen.set_value(message ? "message:" + message->payload : "failed");
        if (message) co_await (*socket)->write(Context(), false, message->payload);
        co_return ServerResponse{};
    });
    ASSERT_TRUE(server) << server.error().text();

    // Sends the request in one piece and returns whatever came back until the server closed or was
    // silent for two seconds. The io_context is never run, since only blocking calls are made.
    auto exchange = [&](const std::string& request) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->port()));
        asio::write(socket, asio::buffer(request));
        timeval limit{2, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    };
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    auto handshake = [&](const std::string& version) {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n";
    };

    // The standard's example: its key, its accept value, its masked
    // "Hello", sent before the answer came. The echo comes back unmasked.
    {
        // The frames travel with the request, so the server must keep the bytes it read past the
        // request's head. The last six bytes are an empty masked close frame: 0x88, the mask bit
        // with length 0, and four key bytes. Their count is given because of the NULs.
        const std::string got = exchange(handshake("13") + maskedFrame(0x81, "Hello") + std::string("\x88\x80\0\0\0\0", 6));
        EXPECT_NE(got.find("HTTP/1.1 101"), std::string::npos) << got;
        EXPECT_EQ(headerValue(got, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        // Skips the answer's head: the frames start after the four bytes of the blank line.
        const auto frames = parseFrames(got.substr(got.find("\r\n\r\n") + 4));
        // At least one, as a close frame may follow the echo.
        ASSERT_GE(frames.size(), 1u) << got;
        EXPECT_EQ(frames[0].first, 0x81);
        EXPECT_FALSE(frames[0].masked);
        EXPECT_EQ(frames[0].payload, "Hello");
        auto first = seen.get_future();
        // A bounded wait, so a handler that never ran fails the test instead of hanging it.
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(first.get(), "message:Hello");
    }

    // An unmasked frame from a client is refused with 1002.
    seen = std::promise<std::string>();
    {
        const std::string got = exchange(handshake("13") + std::string("\x81\x05Hello"));
        const auto frames = parseFrames(got.substr(got.find("\r\n\r\n") + 4));
        // Only the close frame: the "Hello" must not be echoed.
        ASSERT_EQ(frames.size(), 1u) << got;
        EXPECT_EQ(closeCodeOf(frames[0]), 1002);
        auto second = seen.get_future();
        ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(second.get(), "failed");
    }

    // Another protocol version, or no key: no upgrade.
    EXPECT_EQ(exchange(handshake("8")).rfind("HTTP/1.1 426", 0), 0u);
    // The refusal also names the version that the server does speak, so that a client can try
    // again.
    EXPECT_NE(exchange(handshake("8")).find("Sec-WebSocket-Version: 13"), std::string::npos);
    // `rfind` with position 0 can match only at the start, so a result of 0 means that the answer
    // begins with this status.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n")
                  .rfind("HTTP/1.1 400", 0),
              0u);
}

// Beast's WebSocket stream, written apart from ours, as the far end: it
// fragments, pings and closes on its own terms.
TEST_F(WebSocketFramesTest, SpeaksWithAnIndependentImplementation) {
    // Beast as the server, sending in fragments of 1,000 bytes.
    asio::io_context beastIo;
    tcp::acceptor acceptor(beastIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    std::string payload(40000, '\0');
    // The pattern repeats every 256 bytes, which does not divide 1000, so fragments joined in the
    // wrong order would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
    // The thread works on this function's locals by reference, so it has to be joined before they
    // go.
    std::thread beastServer([&] {
        beast::websocket::stream<tcp::socket> ws(beastIo);
        acceptor.accept(ws.next_layer());
        ws.accept();
        ws.auto_fragment(true);
        // Automatic fragmenting splits at the size of the write buffer, which turns the 40000
        // bytes into about 40 frames.
        ws.write_buffer_bytes(1000);
        ws.binary(true);
        // The ping goes ahead of the first message, so our client has to answer it inside the read
        // that returns the message. Beast takes in the pong during its own read below.
        ws.ping("beast");
        ws.write(asio::buffer(payload));
        beast::flat_buffer buffer;
        ws.read(buffer);  // the client's message
        ws.text(true);
        ws.write(buffer.data());
        ws.close(beast::websocket::close_code::going_away);
        try {
            // Beast's read throws once the connection is closed, and that is the way out of this
            // loop.
            for (;;) ws.read(buffer);  // until the client's answer
        } catch (const std::exception&) {
        }
    });
    auto socket = run(WebSocket::dial(Context(), "ws://127.0.0.1:" + std::to_string(port) + "/", {}, directOptions()));
    ASSERT_TRUE(socket) << socket.error().text();
    auto first = run((*socket)->readMessage(Context()));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->binary);
    EXPECT_EQ(first->payload, payload);
    // The é takes two bytes in UTF-8, so this passes the text check with more than plain ASCII.
    ASSERT_TRUE(run((*socket)->write(Context(), false, "héllo")));
    auto echoed = run((*socket)->readMessage(Context()));
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->payload, "héllo");
    // A third read is needed to meet the close that Beast sent after its echo; 1001 is Beast's
    // going_away.
    auto end = run((*socket)->readMessage(Context()));
    ASSERT_FALSE(end);
    ASSERT_TRUE(closeReasonOf(end.error()));
    EXPECT_EQ(closeReasonOf(end.error())->code, 1001);
    beastServer.join();

    // Beast as the client of our server, which echoes until it is closed.
    std::promise<std::optional<CloseReason>> closedWith;
    // The handler keeps a reference to `closedWith`, which is declared first and so outlives the
    // server.
    auto server = test::TestWebServer::start([&closedWith](Exchange ex) -> asio::awaitable<ServerResponse> {
        auto s = co_await ex->acceptWebSocket(Context(), kMaxMessageBytes);
        if (!s) co_return ServerResponse{};
        WebSocketMessage message;
        // The same message object serves each round. A ping is dealt with inside the read and
        // never reaches the echo; the loop ends when a read or a write fails, and the client's
        // close makes the read fail.
        while (co_await (*s)->readMessageInto(Context(), message))
            if (!co_await (*s)->write(Context(), message.binary, message.payload)) break;
        // Set only after the loop, so the waiting test gets the reason with which the reading
        // ended.
        closedWith.set_value((*s)->closeReason());
        co_return ServerResponse{};
    });
    ASSERT_TRUE(server) << server.error().text();
    beast::websocket::stream<tcp::socket> client(beastIo);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->port()));
    client.handshake("127.0.0.1", "/");
    client.auto_fragment(true);
    // Messages over 3000 bytes arrive as several masked frames, which the server has to join
    // before it echoes them; 65536 bytes make more than twenty.
    client.write_buffer_bytes(3000);
    // An empty message, then the lengths on both sides of the steps between length forms. 65536 is
    // also the largest message that kMaxMessageBytes lets the server take.
    for (const size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
        const std::string sent(size, 'q');
        client.binary(true);
        client.write(asio::buffer(sent));
        beast::flat_buffer buffer;
        client.read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), sent) << size;
    }
    // The server must answer this without taking it for a message to echo. No read follows on this
    // side; the close below takes in what arrives until the server's answer.
    client.ping("are you there");
    client.close(beast::websocket::close_reason(beast::websocket::close_code::normal, "done"));
    auto reason = closedWith.get_future();
    ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
    const auto got = reason.get();
    ASSERT_TRUE(got);
    // 1000 is Beast's `normal`. Code and reason must both reach the handler through closeReason().
    EXPECT_EQ(got->code, 1000);
    EXPECT_EQ(got->reason, "done");
}

}  // namespace
}  // namespace fenn::net
