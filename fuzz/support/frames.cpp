/*
 * Walks the bytes one whole frame at a time and collects the messages and the close that a correct
 * reader must report. The position moves on only after a frame's header and length have passed the
 * checks, and fragments gather in one message until a frame with the final bit completes it. A
 * broken rule or a cut-off frame returns what was completed so far, with closedByPeer still false.
 */
#include "support/frames.hpp"

#include "core/encoding.hpp"

namespace fenn::fuzz {

namespace {

bool validCloseCode(uint16_t code) {
    // 1004-1006 and 1015 are reserved for reporting, never sent; 1016-2999
    // are unassigned; 3000-4999 belong to libraries and applications.
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

ExpectedReading expectedReading(std::string_view bytes, bool fromServer, size_t maxMessageBytes,
                                size_t maxMessages) {
    ExpectedReading out;
    size_t at = 0;
    // `at` never passes the end, so the subtraction cannot wrap.
    auto available = [&](size_t n) { return bytes.size() - at >= n; };
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };

    bool inMessage = false;
    ExpectedMessage message;
    while (out.messages.size() < maxMessages) {
        if (!available(2)) return out;
        const bool fin = byte(0) & 0x80;
        const uint8_t reserved = byte(0) & 0x70;
        const uint8_t opcode = byte(0) & 0x0F;
        const bool masked = byte(1) & 0x80;
        uint64_t length = byte(1) & 0x7F;
        size_t header = 2;
        if (reserved != 0) return out;
        if (length == 126) {
            if (!available(4)) return out;
            length = (uint64_t{byte(2)} << 8) | byte(3);
            // A length of 125 sent as 126, 0, 125 is refused here; 126 is the first that needs
            // this form.
            if (length < 126) return out;  // not the shortest form
            header = 4;
        } else if (length == 127) {
            if (!available(10)) return out;
            length = 0;
            for (size_t i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
            if (length >> 63) return out;
            if (length < 65536) return out;  // not the shortest form
            header = 10;
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (masked) {
            if (!available(header + 4)) return out;
            for (size_t i = 0; i < 4; ++i) key[i] = byte(header + i);
            header += 4;
        }
        const bool control = opcode >= 0x8;
        if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA)
            return out;
        if (control && (!fin || length > 125)) return out;
        // A server never masks; a client always does.
        if (masked == fromServer) return out;
        if (!control) {
            if (opcode == 0x0 && !inMessage) return out;
            if (opcode != 0x0 && inMessage) return out;
            // The limit covers all fragments together. Subtracting from it avoids overflow with
            // lengths near 2^63: with a limit of 100 and 60 bytes held, a frame of 41 fails
            // against 40.
            if (length > maxMessageBytes - message.payload.size()) return out;
        }
        if (!available(header) || bytes.size() - at - header < length) return out;
        std::string payload(bytes.substr(at + header, static_cast<size_t>(length)));
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        at += header + static_cast<size_t>(length);

        // Pings and pongs may arrive between the fragments of a message, so they leave message and
        // inMessage alone.
        if (opcode == 0x9 || opcode == 0xA) continue;
        if (opcode == 0x8) {
            // An empty close is valid and leaves out.close unset; one byte cannot hold the
            // two-byte code. Bytes 0x03 0xE8 give 1000.
            if (payload.size() == 1) return out;
            if (payload.size() >= 2) {
                const auto code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
                const std::string reason = payload.substr(2);
                if (!validCloseCode(code) || !isValidUTF8(reason)) return out;
                out.close = ExpectedClose{code, reason};
            }
            out.closedByPeer = true;
            return out;
        }
        if (opcode != 0x0) {
            inMessage = true;
            message = ExpectedMessage{opcode == 0x2, {}};
        }
        message.payload += payload;
        if (!fin) continue;
        // Checked on the joined text, since a character may be split between two fragments.
        if (!message.binary && !isValidUTF8(message.payload)) return out;
        out.messages.push_back(std::move(message));
        message = ExpectedMessage{};
        inMessage = false;
    }
    return out;
}

}  // namespace fenn::fuzz
