// The WebSocket frame codec on its own, without a socket: exact encodings,
// decoding that does not depend on where the bytes were split, and the
// refusals with the close code each one answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/websocket_frame.hpp"

namespace fenn::net::frame {
namespace {

using Event = FrameDecoder::Event;

// The five-element array is four key bytes and the literal's closing NUL, so a literal of another
// length does not compile. The bytes are copied in memory order: the integer differs between
// hosts, but its bytes in memory stay those that go on the wire.
uint32_t keyOf(const char (&bytes)[5]) {
    uint32_t key;
    std::memcpy(&key, bytes, 4);
    return key;
}

const uint32_t kKey = keyOf("\x37\xfa\x21\x3d");

// Without a key this is a frame as a server sends it, with one a client's masked frame. The frame
// comes out final, with the FIN bit set; fragment() clears that bit to build the pieces of a
// longer message.
std::string frameOf(uint8_t opcode, std::string_view payload, std::optional<uint32_t> key = std::nullopt) {
    std::string out;
    appendFrame(out, opcode, payload, key);
    return out;
}

// The same bytes with their first byte's FIN bit cleared: a fragment.
std::string fragment(std::string frame) {
    // 0x81 becomes 0x01: the opcode stays and only the top bit goes. Masking covers the payload
    // alone, so this works on masked frames too. The frame must not be empty.
    frame[0] = static_cast<char>(frame[0] & 0x7F);
    return frame;
}

// The result of feed is not looked at, because a refusal also shows up among the events as a
// ProtocolError.
std::vector<Event> decodeWhole(std::string_view bytes, bool fromServer, size_t max = 65536) {
    FrameDecoder decoder(fromServer, max);
    std::vector<Event> events;
    decoder.feed(bytes, events);
    return events;
}

// The cuts must rise and stay within the input. A cut below the one before would make `cut - at`
// wrap around and feed bytes twice, and a start beyond the end makes substr throw.
std::vector<Event> decodeSplit(std::string_view bytes, bool fromServer, std::initializer_list<size_t> cuts,
                               size_t max = 65536) {
    FrameDecoder decoder(fromServer, max);
    std::vector<Event> events;
    size_t at = 0;
    for (size_t cut : cuts) {
        decoder.feed(bytes.substr(at, cut - at), events);
        at = cut;
    }
    // What follows the last cut. With a cut at the very end this feeds an empty piece, which must
    // add no event.
    decoder.feed(bytes.substr(at), events);
    return events;
}

// Text for failure messages. It gives payload sizes instead of contents, since a payload here can
// be 70000 bytes long. The last branch relies on ProtocolError being the one alternative left;
// std::get would throw for another.
std::string describe(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events) {
        if (auto* m = std::get_if<FrameDecoder::Message>(&e))
            out += (m->binary ? "[binary " : "[text ") + std::to_string(m->payload.size()) + "] ";
        else if (std::holds_alternative<FrameDecoder::Ping>(e))
            out += "[ping] ";
        else if (std::holds_alternative<FrameDecoder::Pong>(e))
            out += "[pong] ";
        else if (std::holds_alternative<FrameDecoder::Close>(e))
            out += "[close] ";
        else
            out += "[error " + std::get<ProtocolError>(e).text + "] ";
    }
    return out;
}

// The examples of the WebSocket standard, byte for byte.
TEST(WebSocketCodec, EncodesTheStandardsExamples) {
    // 0x81 is the FIN bit with the text opcode 1, and 0x05 the payload length with no mask bit.
    EXPECT_EQ(frameOf(kText, "Hello"), std::string("\x81\x05Hello"));
    // The length byte is 0x80 | 5 = 0x85, then come the key and the payload XORed with it: 'H'
    // 0x48 ^ 0x37 = 0x7f. The fifth byte starts the key again: 'o' 0x6f ^ 0x37 = 0x58.
    EXPECT_EQ(frameOf(kText, "Hello", kKey), std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"));
    EXPECT_EQ(frameOf(kPing, "Hello"), std::string("\x89\x05Hello"));
    EXPECT_EQ(frameOf(kPong, "Hello", kKey), std::string("\x8a\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"));
    // 256 does not fit in seven bits, so 0x7e announces two length bytes, high byte first: 01 00.
    // The literal's size is passed because std::string would otherwise stop at the NUL.
    EXPECT_EQ(frameOf(kBinary, std::string(256, 'x')).substr(0, 4), std::string("\x82\x7e\x01\x00", 4));
    // One more than 16 bits can hold, so 0x7f announces eight length bytes, again high byte first.
    EXPECT_EQ(frameOf(kBinary, std::string(65536, 'x')).substr(0, 10),
              std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    // 1008 is 0x03f0, sent high byte first and followed directly by the reason.
    EXPECT_EQ(closePayload(1008, "Relay allowance reached"), std::string("\x03\xf0Relay allowance reached"));

    // Each length in the shortest form that holds it, with room for a key.
    struct Form {
        uint64_t length;
        size_t bytes;
    };
    // Both sides of each step between forms: 125 is the last length that fits in the second byte,
    // 65535 the last for two extra bytes. 1 << 40 needs more than 32 bits, so a length cut to 32
    // bits on its way would show. Only headers are built, so no payload of that size is needed.
    for (const Form f : {Form{0, 2}, Form{125, 2}, Form{126, 4}, Form{65535, 4}, Form{65536, 10}, Form{1ull << 40, 10}}) {
        uint8_t header[kMaxHeaderBytes];
        EXPECT_EQ(encodeHeader(header, kBinary, f.length, nullptr), f.bytes) << f.length;
        // This overwrites the unmasked header, so the parse below reads the masked one, four bytes
        // longer, and must give back both length and key.
        EXPECT_EQ(encodeHeader(header, kBinary, f.length, &kKey), f.bytes + 4) << f.length;
        const auto parsed = parseHeader(std::span<const uint8_t>(header, f.bytes + 4));
        ASSERT_TRUE(std::holds_alternative<FrameStart>(parsed)) << f.length;
        EXPECT_EQ(std::get<FrameStart>(parsed).header.length, f.length);
        EXPECT_EQ(std::get<FrameStart>(parsed).header.key, kKey);
    }
}

// Whatever the pieces the bytes arrive in, the decoder meets the same
// messages and control frames: cut in two at every byte boundary, and fed
// one byte at a time. Masked payloads are unmasked piece by piece at their
// offsets, so a cut anywhere in them checks that too.
TEST(WebSocketCodec, DecodesTheSameWhereverTheBytesAreSplit) {
    std::string large(70000, '\0');
    // As 7 is odd, the pattern repeats only after 256 bytes, so a piece put at the wrong offset or
    // unmasked from the wrong key byte changes the result.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
    struct Case {
        std::string name;
        std::string bytes;
        bool fromServer;
        std::vector<Event> expected;
        size_t stride = 1;  // cuts in the payload of the longest case
    };
    const std::vector<Case> cases = {
        {"a frame", frameOf(kText, "Hello"), true, {FrameDecoder::Message{false, "Hello"}}},
        {"a masked frame", frameOf(kBinary, std::string(300, 'm'), kKey), false,
         {FrameDecoder::Message{true, std::string(300, 'm')}}},
        {"a control frame", frameOf(kPing, "are you there"), true, {FrameDecoder::Ping{"are you there"}}},
        {"a masked close frame", frameOf(kClose, closePayload(1001, "going"), kKey), false,
         {FrameDecoder::Close{CloseReason{1001, "going"}}}},
        {"fragments around a pong", fragment(frameOf(kText, "Hel", kKey)) + frameOf(kPong, "7", kKey) +
                                        frameOf(kContinuation, "lo", kKey) + frameOf(kBinary, "", kKey),
         false,
         {FrameDecoder::Pong{"7"}, FrameDecoder::Message{false, "Hello"}, FrameDecoder::Message{true, ""}}},
        {"a 64-bit length, masked", frameOf(kBinary, large, kKey), false, {FrameDecoder::Message{true, large}}, 97},
        {"a broken frame after a good one", frameOf(kText, "ok") + std::string("\xc1\x05Hello"), true,
         {FrameDecoder::Message{false, "ok"}, ProtocolError{kProtocolError, "reserved bits set"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit equals the size of the largest payload, so that case also shows that a message
        // exactly at the limit is taken.
        ASSERT_EQ(decodeWhole(c.bytes, c.fromServer, 70000), c.expected)
            << describe(decodeWhole(c.bytes, c.fromServer, 70000));
        // The first 16 positions are tried one by one, which covers the longest header, 14 bytes
        // (2 + 8 + 4 of key). After that the long case moves 97 bytes at a time; 97 % 4 is 1, so
        // successive cuts fall on each of the four key offsets in turn.
        for (size_t cut = 0; cut <= c.bytes.size(); cut += cut < 16 ? 1 : c.stride) {
            const auto split = decodeSplit(c.bytes, c.fromServer, {cut}, 70000);
            ASSERT_EQ(split, c.expected) << "cut at " << cut << ": " << describe(split);
        }
        // Leaves out the 70000-byte case, which the cuts above already cover.
        if (c.bytes.size() < 1000) {
            FrameDecoder decoder(c.fromServer, 70000);
            std::vector<Event> events;
            // The view points at the loop's own variable, so the decoder must have taken what it
            // needs by the time feed returns.
            for (char byte : c.bytes) decoder.feed(std::string_view(&byte, 1), events);
            EXPECT_EQ(events, c.expected) << "byte by byte: " << describe(events);
            // No input is left waiting, not even in the case that ends in an error, where bytes
            // follow the refused header.
            EXPECT_EQ(decoder.pending(), 0u);
        }
    }
}

// Every rule a far end can break, with the close code that answers it;
// the same refusal however the bytes are split, and nothing is taken after
// it.
TEST(WebSocketCodec, RefusesBrokenFramesWithTheirErrors) {
    const std::string limit(1024, 'b');
    struct Case {
        std::string bytes;
        bool fromServer;
        ProtocolError error;
    };
    // Some bytes worked out: 7e 00 05 writes 5 in the two-byte form and 7f with ff ff at its end
    // writes 65535 in the eight-byte form, both too long by one form. 0x09 is a ping without FIN.
    // 03 ed is close code 1005 and 03 e8 is 1000. c3 opens a two-byte UTF-8 sequence that 28
    // cannot continue.
    const std::vector<Case> cases = {
        {std::string("\xc1\x05Hello"), true, {kProtocolError, "reserved bits set"}},
        {std::string("\x82\x7e\x00\x05hello", 9), true, {kProtocolError, "length not in its shortest form"}},
        {std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\xff\xff", 10), true,
         {kProtocolError, "length not in its shortest form"}},
        {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), true, {kProtocolError, "length out of range"}},
        {std::string("\x83\x00", 2), true, {kProtocolError, "unknown opcode"}},
        {std::string("\x09\x00", 2), true, {kProtocolError, "fragmented control frame"}},
        {std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), true,
         {kProtocolError, "control frame longer than 125 bytes"}},
        {frameOf(kText, "Hello", kKey), true, {kProtocolError, "masked frame from the server"}},
        {frameOf(kText, "Hello"), false, {kProtocolError, "unmasked frame from the client"}},
        {std::string("\x80\x02lo"), true, {kProtocolError, "continuation without a message"}},
        {std::string("\x01\x03Hel\x81\x02lo"), true, {kProtocolError, "new message inside a fragmented one"}},
        {frameOf(kBinary, limit + "b"), true, {kTooBig, "message longer than 1024 bytes"}},
        {fragment(frameOf(kBinary, limit)) + frameOf(kContinuation, "b"), true,
         {kTooBig, "message longer than 1024 bytes"}},
        {std::string("\x81\x02\xc3\x28"), true, {kInvalidPayload, "text message is not UTF-8"}},
        {std::string("\x88\x02\x03\xed"), true, {kProtocolError, "invalid close code"}},
        {std::string("\x88\x01\x03"), true, {kProtocolError, "close frame of one byte"}},
        {std::string("\x88\x04\x03\xe8\xc3\x28"), true, {kInvalidPayload, "close reason is not UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text + " (" + std::to_string(c.bytes.size()) + " bytes)");
        // A good frame follows each broken one, masked as its side must, so that its absence from
        // the events shows that decoding stopped and not that this frame was refused as well.
        const std::string bytes = c.bytes + frameOf(kText, "after", c.fromServer ? std::nullopt : std::optional(kKey));
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            FrameDecoder decoder(c.fromServer, limit.size());
            std::vector<Event> events;
            decoder.feed(std::string_view(bytes).substr(0, cut), events);
            decoder.feed(std::string_view(bytes).substr(cut), events);
            // Exactly one event: no part of the broken message is handed out first, and the
            // refusal is not repeated by the second feed.
            ASSERT_EQ(events, std::vector<Event>(1, c.error)) << "cut at " << cut << ": " << describe(events);
            EXPECT_TRUE(decoder.ended());
            // Once ended, feed returns false and adds nothing, whatever it is given.
            EXPECT_FALSE(decoder.feed(frameOf(kText, "more"), events));
            EXPECT_EQ(events.size(), 1u);
        }
    }
    // At the limit, fragmented or not, the message is taken.
    const std::vector<Event> whole{FrameDecoder::Message{true, limit}};
    EXPECT_EQ(decodeWhole(frameOf(kBinary, limit), true, limit.size()), whole);
    // 1023 bytes and then 1: the limit counts the sum of the fragments, as the refused 1024 + 1
    // above shows from the other side.
    EXPECT_EQ(decodeWhole(fragment(frameOf(kBinary, limit.substr(1))) + frameOf(kContinuation, "b"), true, limit.size()),
              whole);
    // Close codes: 1004-1006, 1015 and 1016-2999 are never sent.
    for (uint16_t code : {1000, 1001, 1003, 1007, 1014, 3000, 4999}) EXPECT_TRUE(validCloseCode(code)) << code;
    // 999 and 5000 lie just outside the range, while 1015 and 2999 sit right beside the accepted
    // 1014 and 3000.
    for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(validCloseCode(code)) << code;
}

// What a relay takes without waiting: a whole binary message in one frame,
// within the limit, masked as its side must.
TEST(WebSocketCodec, RecognisesAWholeBinaryMessageAlreadyBuffered) {
    // The limit of 16 leaves room for the 7 bytes of "payload", so the other properties decide
    // unless a case passes a smaller one.
    auto holds = [](const std::string& bytes, bool fromServer, size_t max = 16) {
        return holdsWholeBinaryMessage(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), fromServer, max);
    };
    const std::string whole = frameOf(kBinary, "payload");
    EXPECT_TRUE(holds(whole, true));
    // The first byte of a next frame behind the whole one does not spoil the answer.
    EXPECT_TRUE(holds(whole + "\x82", true));
    EXPECT_TRUE(holds(frameOf(kBinary, "payload", kKey), false));
    // One payload byte short, so a reader would still have to wait.
    EXPECT_FALSE(holds(whole.substr(0, whole.size() - 1), true));
    EXPECT_FALSE(holds(whole, false));
    EXPECT_FALSE(holds(frameOf(kText, "payload"), true));
    EXPECT_FALSE(holds(fragment(whole), true));
    // Complete and well formed, but 7 bytes are over a limit of 6.
    EXPECT_FALSE(holds(whole, true, 6));
    EXPECT_FALSE(holds(frameOf(kPing, ""), true));
}

}  // namespace
}  // namespace fenn::net::frame
