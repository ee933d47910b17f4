/*
 * Converts between bytes and Base64 or hex text, and inspects UTF-8 text one code point at a time.
 * The decoders fill a local vector and return nullopt at the first violation, so a caller never
 * sees partial output. utf8SequenceLength decides what counts as valid UTF-8; the
 * control-character check, the terminal escaper and isValidUTF8 advance by the length it returns
 * and treat 0 as an invalid byte.
 */
#include "core/encoding.hpp"

#include <cstring>

#include <array>

namespace fenn {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> buildReverse(std::string_view alphabet) {
    std::array<int8_t, 256> t{};
    // Zero is a real digit value ('A'), so bytes outside the alphabet need -1 to be told apart.
    for (auto& v : t) v = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kStdReverse = buildReverse(kStdAlphabet);
constexpr auto kUrlReverse = buildReverse(kUrlAlphabet);

}  // namespace

std::string base64Encode(std::span<const uint8_t> in, Base64 variant) {
    const std::string_view alphabet = variant == Base64::UrlRaw ? kUrlAlphabet : kStdAlphabet;
    std::string out;
    // Rounds up to whole groups of four: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters. The
    // unpadded variants may use fewer.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = in.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters and two give three, with the missing low bits
        // zero. The byte 0x4D becomes 19 and 16, "TQ", and Std appends "==".
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (variant == Base64::Std) out.append(3 - rest, '=');
    }
    return out;
}

std::string base64Encode(std::string_view bytes, Base64 variant) {
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), variant);
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, Base64 variant) {
    const auto& reverse = variant == Base64::UrlRaw ? kUrlReverse : kStdReverse;
    // Only Std strips "=". In the raw variants it stays in the text and is refused by the reverse
    // table, which has no entry for it.
    if (variant == Base64::Std) {
        if (text.size() % 4 != 0) return std::nullopt;
        size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
        // "=" must stand only where it completes the last quantum.
        if (pad > 0 && text.size() % 4 != 4 - pad) return std::nullopt;
    }
    // A single leftover character carries 6 bits, too few for a byte, so no input encodes to this
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    // acc holds the bits not yet written out and bits counts them. For "TQ", 19 and 16 make the
    // 12-bit value 0x4D0; its top 8 bits give 0x4D and 4 bits remain. Masking after each byte
    // keeps acc small, so the shift cannot overflow on long text.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int8_t v = reverse[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

// Tab and newline lie below 0x20, so they count as controls too.
bool isControlCodePoint(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

bool hasControlCharacters(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = utf8SequenceLength(s + i, text.size() - i, &cp);
        if (len == 0 || isControlCodePoint(cp)) return true;
        i += len;
    }
    return false;
}

std::string terminalSafe(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = utf8SequenceLength(s + i, text.size() - i, &cp);
        if (len == 0 || (isControlCodePoint(cp) && cp < 0x100)) {
            // U+0085 arrives as the two bytes C2 85 and prints as \x85, the same as a stray byte
            // 0x85 would.
            const unsigned v = len == 0 ? s[i] : cp;
            out += "\\x";
            out += digits[v >> 4];
            out += digits[v & 15];
            // After an invalid byte, move on by one only, since the next byte may start a valid
            // sequence.
            i += len == 0 ? 1 : len;
        } else if (isControlCodePoint(cp)) {
            out += "\\u";
            // The highest control code point is U+2069, so four digits are enough.
            for (int shift = 12; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 15];
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string hexEncode(std::span<const uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    return hexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The lead byte fixes the length and supplies the top bits; each continuation byte adds six more.
// E2 80 8E goes 0x2, 0x80, 0x200E. *cp is written only on success. s[0] is read before n is looked
// at, hence the need for n > 0.
size_t utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* cp) {
    const unsigned char c = s[0];
    size_t len;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07;
    } else {
        // Continuation bytes cannot lead, C0 and C1 would start only overlong forms, and F5
        // upwards would exceed U+10FFFF.
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // The lead byte alone does not exclude these: E0 80 80 yields 0, ED A0 80 yields 0xD800 and F4
    // 90 80 80 yields 0x110000.
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

bool isValidUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // ASCII runs a word at a time: most text is nothing else.
        while (i + 8 <= n) {
            uint64_t word;
            // memcpy allows a load from an unaligned address. The mask tests the top bit of all
            // eight bytes, so byte order does not matter.
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        // The word loop may have consumed the whole text, and utf8SequenceLength needs at least
        // one byte.
        if (i >= n) break;
        uint32_t cp = 0;
        const size_t len = utf8SequenceLength(s + i, n - i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace fenn
