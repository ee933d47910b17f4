// Base64 in the three variants the system speaks, and lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenn {

enum class Base64 {
    Std,        // RFC 4648 section 4, "=" padded
    StdRaw,     // section 4 alphabet, no padding
    UrlRaw,     // RFC 4648 section 5 alphabet, no padding
};

std::string base64Encode(std::span<const uint8_t> bytes, Base64 variant);
std::string base64Encode(std::string_view bytes, Base64 variant);

// Strict: only the variant's alphabet, padding exactly where the variant
// requires it (a padded text is not valid unpadded and vice versa), no
// whitespace. nullopt on any violation.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, Base64 variant);

// Length of the valid UTF-8 sequence at s[0..n) (n > 0), or 0 if it is
// not one: overlong forms, surrogates and values past U+10FFFF are
// invalid. The code point goes to *codePoint.
size_t utf8SequenceLength(const unsigned char* s, size_t n, uint32_t* codePoint);
bool isValidUTF8(std::string_view text);

// Code points that steer a terminal or reorder text instead of showing:
// C0 controls and DEL, C1 controls, and the bidirectional marks,
// embeddings, overrides and isolates.
bool isControlCodePoint(uint32_t codePoint);
// True when `text` holds one of those, or is not valid UTF-8.
bool hasControlCharacters(std::string_view text);
// `text` made safe to print on a terminal: controls written as \xNN (below
// U+0100) or \uNNNN, bytes that are not UTF-8 as \xNN; the rest unchanged.
// Every text from outside goes through this before it is printed.
std::string terminalSafe(std::string_view text);

std::string hexEncode(std::span<const uint8_t> bytes);
std::string hexEncode(std::string_view bytes);
// Accepts either case; nullopt for odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

}  // namespace fenn
