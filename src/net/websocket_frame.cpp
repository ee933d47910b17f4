/*
 * Turns WebSocket frames into bytes and back, working only on memory it is given. For output,
 * appendFrame writes a header with encodeHeader, adds the payload and masks it in place. For
 * input, FrameDecoder::feed buffers bytes and loops: MessageRules::next checks each header through
 * parseHeader, data payloads flow into the current message, and control frames wait until they are
 * complete. One MessageRules lasts for one message and is replaced after it. A broken rule becomes
 * a ProtocolError event, after which the decoder takes nothing more.
 */
#include "net/websocket_frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/encoding.hpp"

namespace fenn::net::frame {

size_t encodeHeader(uint8_t* out, uint8_t opcode, uint64_t length, const uint32_t* key) {
    out[0] = static_cast<uint8_t>(0x80 | opcode);
    const uint8_t maskBit = key != nullptr ? 0x80 : 0;
    size_t at = 2;
    // The length takes the shortest of three forms, as parseHeader demands. 125 fits in the second
    // byte; 300 is written as 126, 0x01, 0x2C; 65536 needs the marker 127 and eight bytes, highest
    // first.
    if (length < 126) {
        out[1] = static_cast<uint8_t>(maskBit | length);
    } else if (length < 65536) {
        out[1] = maskBit | 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        at = 4;
    } else {
        out[1] = maskBit | 127;
        for (size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        at = 10;
    }
    if (key != nullptr) {
        // The key is copied in memory order, and applyMask reads it the same way, so both agree on
        // either byte order.
        std::memcpy(out + at, key, 4);
        at += 4;
    }
    return at;
}

void applyMask(char* to, const char* from, size_t n, uint32_t key, uint64_t offset) {
    unsigned char sent[4];
    std::memcpy(sent, &key, 4);
    // The key bytes as they line up with from[0], twice over.
    unsigned char lined[8];
    // At offset 6 the row starts with key bytes 2, 3, 0, 1. Eight is a multiple of the key's four
    // bytes, so the same row fits every following word.
    for (size_t j = 0; j < 8; ++j) lined[j] = sent[(offset + j) % 4];
    uint64_t wide;
    std::memcpy(&wide, lined, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        // Copying through memcpy allows buffers at any alignment, and loading the word before
        // storing it allows masking in place.
        std::memcpy(&word, from + i, 8);
        word ^= wide;
        std::memcpy(to + i, &word, 8);
    }
    // Here i is a multiple of 8, so i % 4 carries on in step with the words above.
    for (; i < n; ++i) to[i] = static_cast<char>(from[i] ^ lined[i % 4]);
}

void appendFrame(std::string& out, uint8_t opcode, std::string_view payload, std::optional<uint32_t> key) {
    uint8_t header[kMaxHeaderBytes];
    const size_t headerLength = encodeHeader(header, opcode, payload.size(), key ? &*key : nullptr);
    out.append(reinterpret_cast<const char*>(header), headerLength);
    // Masking happens on the copy inside `out`, so the caller's payload stays unchanged. The
    // position is taken after the header, which must stay unmasked.
    const size_t start = out.size();
    out.append(payload);
    if (key) applyMask(out.data() + start, out.data() + start, payload.size(), *key, 0);
}

std::string closePayload(uint16_t code, std::string_view reason) {
    std::string payload;
    // 1000 becomes 0x03, 0xE8. The reason is not shortened here: with the two code bytes it must
    // stay within the 125 bytes parseHeader allows, which leaves 123.
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
    return payload;
}

bool validCloseCode(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

HeaderStep parseHeader(std::span<const uint8_t> bytes) {
    auto broken = [](const char* text) { return ProtocolError{kProtocolError, text}; };
    if (bytes.size() < 2) return NeedMore{};
    Header h;
    const uint8_t b0 = bytes[0], b1 = bytes[1];
    // Two bytes are enough for this check, so it fails at once instead of asking for the rest of
    // the header.
    if ((b0 & 0x70) != 0) return broken("reserved bits set");
    h.fin = (b0 & 0x80) != 0;
    h.opcode = b0 & 0x0F;
    h.masked = (b1 & 0x80) != 0;
    // The whole header size is settled before anything past byte 1 is read. A masked frame with a
    // two-byte length needs 2 + 2 + 4 = 8 bytes.
    size_t need = 2;
    const uint8_t len7 = b1 & 0x7F;
    if (len7 == 126) need += 2;
    if (len7 == 127) need += 8;
    if (h.masked) need += 4;
    if (bytes.size() < need) return NeedMore{};
    size_t at = 2;
    if (len7 < 126) {
        h.length = len7;
    } else if (len7 == 126) {
        h.length = (uint64_t{bytes[2]} << 8) | bytes[3];
        if (h.length < 126) return broken("length not in its shortest form");
        at = 4;
    } else {
        h.length = 0;
        for (size_t i = 0; i < 8; ++i) h.length = (h.length << 8) | bytes[2 + i];
        if (h.length >> 63) return broken("length out of range");
        if (h.length < 65536) return broken("length not in its shortest form");
        at = 10;
    }
    if (h.masked) std::memcpy(&h.key, bytes.data() + at, 4);
    switch (h.opcode) {
        case kContinuation:
        case kText:
        case kBinary:
            break;
        case kClose:
        case kPing:
        case kPong:
            if (!h.fin) return broken("fragmented control frame");
            if (h.length > 125) return broken("control frame longer than 125 bytes");
            break;
        default:
            return broken("unknown opcode");
    }
    return FrameStart{h, need};
}

std::variant<std::optional<CloseReason>, ProtocolError> parseClose(std::string_view payload) {
    if (payload.empty()) return std::optional<CloseReason>();
    if (payload.size() == 1) return ProtocolError{kProtocolError, "close frame of one byte"};
    // The casts to uint8_t matter where char is signed: 0xE8 would otherwise widen to a negative
    // number and spoil the high byte.
    const uint16_t code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
    const std::string_view reason = payload.substr(2);
    if (!validCloseCode(code)) return ProtocolError{kProtocolError, "invalid close code"};
    if (!isValidUTF8(reason)) return ProtocolError{kInvalidPayload, "close reason is not UTF-8"};
    return std::optional<CloseReason>(CloseReason{code, std::string(reason)});
}

HeaderStep MessageRules::next(std::span<const uint8_t> bytes) {
    HeaderStep step = parseHeader(bytes);
    auto* start = std::get_if<FrameStart>(&step);
    if (start == nullptr) return step;
    const Header& h = start->header;
    // Masking must be the opposite of fromServer_, so equal values are the error in both
    // directions.
    if (h.masked == fromServer_)
        return ProtocolError{kProtocolError, fromServer_ ? "masked frame from the server" : "unmasked frame from the client"};
    // Control frames leave before any message state is touched, so they neither count towards the
    // limit nor disturb a fragmented message.
    if (h.opcode >= kClose) return step;
    if (h.opcode == kContinuation && !inMessage_) return ProtocolError{kProtocolError, "continuation without a message"};
    if (h.opcode != kContinuation && inMessage_)
        return ProtocolError{kProtocolError, "new message inside a fragmented one"};
    if (h.opcode != kContinuation) {
        inMessage_ = true;
        binary_ = h.opcode == kBinary;
    }
    // Subtracting avoids the overflow that held_ + length could cause. It relies on held_ never
    // exceeding max_: with a limit of 100 and 60 held, a length of 41 is refused from its header
    // alone.
    if (h.length > max_ - held_)
        return ProtocolError{kTooBig, "message longer than " + std::to_string(max_) + " bytes"};
    held_ += static_cast<size_t>(h.length);
    return step;
}

std::optional<ProtocolError> MessageRules::finish(std::string_view message) const {
    if (!binary_ && !isValidUTF8(message)) return ProtocolError{kInvalidPayload, "text message is not UTF-8"};
    return std::nullopt;
}

bool holdsWholeBinaryMessage(std::span<const uint8_t> bytes, bool fromServer, size_t maxMessageBytes) {
    const HeaderStep step = parseHeader(bytes);
    const auto* start = std::get_if<FrameStart>(&step);
    if (start == nullptr) return false;
    const Header& h = start->header;
    // A parsed header lies wholly inside `bytes`, so the subtraction below cannot wrap.
    return h.fin && h.opcode == kBinary && h.masked != fromServer && h.length <= maxMessageBytes &&
           h.length <= bytes.size() - start->headerBytes;
}

bool FrameDecoder::Close::operator==(const Close& other) const {
    if (reason.has_value() != other.reason.has_value()) return false;
    return !reason || (reason->code == other.reason->code && reason->reason == other.reason->reason);
}

bool FrameDecoder::feed(std::span<const uint8_t> bytes, std::vector<Event>& events) {
    if (ended_) return false;
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Ends reading with one last event. The event is taken by value, so clearing the buffers
    // cannot affect it; ended_ then turns away later calls.
    auto stop = [&](Event last) {
        events.push_back(std::move(last));
        ended_ = true;
        buffer_.clear();
        begin_ = 0;
        message_ = Message{};
        return false;
    };
    for (;;) {
        const size_t available = buffer_.size() - begin_;
        if (frame_) {
            // A data frame's payload goes straight into the message as it
            // arrives, unmasked at its offset in the frame.
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(frame_->length - frameTaken_, available));
            const size_t at = message_.payload.size();
            message_.payload.append(buffer_, begin_, piece);
            // The offset keeps the key in step across pieces: after a first piece of 5 bytes, the
            // next begins with key byte 1.
            if (frame_->masked)
                applyMask(message_.payload.data() + at, message_.payload.data() + at, piece, frame_->key, frameTaken_);
            begin_ += piece;
            frameTaken_ += piece;
            if (frameTaken_ < frame_->length) break;
            const bool fin = frame_->fin;
            frame_.reset();
            // The rules and the partial message stay in place for the continuation frames.
            if (!fin) continue;
            if (auto broken = rules_->finish(message_.payload)) return stop(std::move(*broken));
            message_.binary = rules_->binary();
            events.push_back(std::exchange(message_, Message{}));
            rules_.reset();
            continue;
        }
        // A ping between messages also creates the rules. They stay unused by it and serve the
        // next message.
        if (!rules_) rules_.emplace(fromServer_, max_);
        const auto* front = reinterpret_cast<const uint8_t*>(buffer_.data()) + begin_;
        HeaderStep step = rules_->next(std::span<const uint8_t>(front, available));
        if (std::holds_alternative<NeedMore>(step)) break;
        if (auto* broken = std::get_if<ProtocolError>(&step)) return stop(std::move(*broken));
        const FrameStart start = std::get<FrameStart>(step);
        const Header& h = start.header;
        // A data header is consumed at once, because next() has already counted its length and a
        // second parse would count it again. A control header may be parsed again when its payload
        // is incomplete, since next() changes nothing for it.
        if (h.opcode < kClose) {
            begin_ += start.headerBytes;
            frame_ = h;
            frameTaken_ = 0;
            continue;
        }
        // Control frames are short: they are taken whole.
        if (available - start.headerBytes < h.length) break;
        std::string payload(buffer_, begin_ + start.headerBytes, static_cast<size_t>(h.length));
        begin_ += start.headerBytes + static_cast<size_t>(h.length);
        if (h.masked) applyMask(payload.data(), payload.data(), payload.size(), h.key, 0);
        if (h.opcode == kPing) {
            events.push_back(Ping{std::move(payload)});
        } else if (h.opcode == kPong) {
            events.push_back(Pong{std::move(payload)});
        } else {
            auto closed = parseClose(payload);
            if (auto* broken = std::get_if<ProtocolError>(&closed)) return stop(std::move(*broken));
            return stop(Close{std::get<std::optional<CloseReason>>(std::move(closed))});
        }
    }
    // Keep only what is not decoded yet.
    if (begin_ > 0 && (begin_ == buffer_.size() || begin_ >= 4096)) {
        // Erasing moves the remaining bytes forward, so a small decoded prefix is left in place,
        // skipped through begin_, until the buffer is used up or the prefix reaches 4096 bytes.
        buffer_.erase(0, begin_);
        begin_ = 0;
    }
    return true;
}

}  // namespace fenn::net::frame
