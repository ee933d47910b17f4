// WebSocket framing (RFC 6455) as bytes in, bytes out: no sockets, no
// Asio, no clock. The stream in websocket.cpp does its I/O around these
// rules, and the codec's own tests and the fuzz targets hold them to the
// standard without a connection. Everything a far end can break is
// decided here, with the close code to answer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenn::net {

// The status and reason of a close frame.
struct CloseReason {
    uint16_t code = 0;
    std::string reason;
};

namespace frame {

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

enum CloseCode : uint16_t {
    kNormal = 1000,
    kProtocolError = 1002,
    kInvalidPayload = 1007,
    kTooBig = 1009,
};

// The longest header: two bytes, an eight-byte length and a masking key.
inline constexpr size_t kMaxHeaderBytes = 14;

struct Header {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t length = 0;
    uint32_t key = 0;  // the four key bytes in the order they were sent
};

// A rule the far end broke: the close code that answers it, and why.
struct ProtocolError {
    uint16_t closeCode = kProtocolError;
    std::string text;
    bool operator==(const ProtocolError&) const = default;
};

// ---- encoding ----

// Writes the header of a final frame with `length` payload bytes, masked
// when `key` is given, into `out` (room for kMaxHeaderBytes). Returns its
// length.
size_t encodeHeader(uint8_t* out, uint8_t opcode, uint64_t length, const uint32_t* key);

// XORs `n` bytes from `from` into `to` (which may be the same) with the
// masking key, starting `offset` bytes into the frame's payload. Masking
// and unmasking are the same operation.
void applyMask(char* to, const char* from, size_t n, uint32_t key, uint64_t offset);

// Appends one final frame carrying `payload`, masked with `key` when given.
void appendFrame(std::string& out, uint8_t opcode, std::string_view payload, std::optional<uint32_t> key);

// The payload of a close frame: the code in network order, then the reason.
std::string closePayload(uint16_t code, std::string_view reason);

// Whether a close frame may carry `code`: 1004-1006 and 1015 are reserved
// for reporting, 1016-2999 are unassigned, 3000-4999 belong to libraries
// and applications.
bool validCloseCode(uint16_t code);

// ---- decoding ----

struct NeedMore {};
struct FrameStart {
    Header header;
    size_t headerBytes = 0;
};
using HeaderStep = std::variant<NeedMore, FrameStart, ProtocolError>;

// The frame header at the front of `bytes`, checked for what a header
// alone can break (reserved bits, lengths not in their shortest form,
// unknown opcodes, long or fragmented control frames). NeedMore while
// the header is incomplete.
HeaderStep parseHeader(std::span<const uint8_t> bytes);

// A close frame's payload: its code and reason (nothing for an empty
// payload), or the rule it breaks.
std::variant<std::optional<CloseReason>, ProtocolError> parseClose(std::string_view payload);

// The rules one message is read by, frame after frame, from a far end that
// is a server (`fromServer`: its frames are never masked) or a client
// (always masked). Control frames may come between the fragments; data
// frames must start, continue and end one message, which together stays
// within `maxMessageBytes`. `held` counts payload bytes the message
// already holds.
class MessageRules {
public:
    MessageRules(bool fromServer, size_t maxMessageBytes, size_t held = 0)
        : fromServer_(fromServer), max_(maxMessageBytes), held_(held) {}

    // The next frame's header at the front of `bytes`, checked against
    // every rule its header can break. A data frame it accepts counts
    // towards the message.
    HeaderStep next(std::span<const uint8_t> bytes);

    // Whether the message is binary (known once its first frame is in).
    bool binary() const { return binary_; }

    // Once the final frame's payload is in: refuses a text message that is
    // not UTF-8.
    std::optional<ProtocolError> finish(std::string_view message) const;

private:
    bool fromServer_;
    size_t max_;
    size_t held_;
    bool inMessage_ = false;
    bool binary_ = false;
};

// Whether `bytes` begins with the whole of a binary message in a single
// frame that the rules above accept: a relay takes such messages that
// have already arrived without waiting for more.
bool holdsWholeBinaryMessage(std::span<const uint8_t> bytes, bool fromServer, size_t maxMessageBytes);

// Incremental decoding of a byte stream into what a reader meets: the
// stream's bytes may be handed over in pieces split anywhere, even inside
// a header. Reading ends at a close frame or at the first broken rule;
// after that nothing more is taken.
class FrameDecoder {
public:
    struct Message {
        bool binary = false;
        std::string payload;
        bool operator==(const Message&) const = default;
    };
    struct Ping {
        std::string payload;
        bool operator==(const Ping&) const = default;
    };
    struct Pong {
        std::string payload;
        bool operator==(const Pong&) const = default;
    };
    struct Close {
        std::optional<CloseReason> reason;  // nothing for an empty close frame
        bool operator==(const Close& other) const;
    };
    using Event = std::variant<Message, Ping, Pong, Close, ProtocolError>;

    FrameDecoder(bool fromServer, size_t maxMessageBytes) : fromServer_(fromServer), max_(maxMessageBytes) {}

    // Takes the next piece of the stream and appends to `events` what it
    // completes. Returns false once reading has ended.
    bool feed(std::span<const uint8_t> bytes, std::vector<Event>& events);
    bool feed(std::string_view bytes, std::vector<Event>& events) {
        return feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), events);
    }

    bool ended() const { return ended_; }
    // Bytes taken but not yet part of a whole frame or message.
    size_t pending() const { return buffer_.size() - begin_ + message_.payload.size(); }

private:
    bool fromServer_;
    size_t max_;
    bool ended_ = false;
    // Received and not yet decoded: buffer_ from begin_.
    std::string buffer_;
    size_t begin_ = 0;
    std::optional<MessageRules> rules_;  // while a message is under way
    std::optional<Header> frame_;        // a data frame whose payload is arriving
    uint64_t frameTaken_ = 0;
    Message message_;
};

}  // namespace frame
}  // namespace fenn::net
