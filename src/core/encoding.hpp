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

std::string hexEncode(std::span<const uint8_t> bytes);
std::string hexEncode(std::string_view bytes);
// Accepts either case; nullopt for odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

}  // namespace fenn
