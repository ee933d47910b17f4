/*
 * Matches whole strings against three fixed identifier shapes. A table built at compile time gives
 * each byte a set of class bits, and the matchers test the exact length before looking characters
 * up in it.
 */
#include "core/ids.hpp"

#include <array>

namespace fenn {
namespace {

// Character classes are tables built at compile time, so nothing is compiled
// at run time and every check is one pass over the text.
enum : unsigned char { kHex = 1, kUrl = 2, kStd = 4 };

constexpr std::array<unsigned char, 256> buildClasses() {
    std::array<unsigned char, 256> t{};
    auto add = [&](char from, char to, unsigned char bits) {
        // Classes are OR-ed together because they overlap: 'a' ends up with kHex, kUrl and kStd,
        // the value 7.
        for (int c = from; c <= to; ++c) t[static_cast<unsigned char>(c)] |= bits;
    };
    add('0', '9', kHex | kUrl | kStd);
    add('a', 'f', kHex);
    add('A', 'F', kHex);
    add('a', 'z', kUrl | kStd);
    add('A', 'Z', kUrl | kStd);
    t['_'] |= kUrl;
    t['-'] |= kUrl;
    t['+'] |= kStd;
    t['/'] |= kStd;
    return t;
}
constexpr auto kClasses = buildClasses();

// True for empty text, so callers must check the length themselves.
bool allOf(std::string_view text, unsigned char cls) {
    for (char c : text) {
        if ((kClasses[static_cast<unsigned char>(c)] & cls) == 0) return false;
    }
    return true;
}

}  // namespace

bool isDeviceID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The groups 8-4-4-4-12 put dashes at these offsets: 32 digits and 4 dashes make 36.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : (kClasses[static_cast<unsigned char>(text[i])] & kHex) == 0) return false;
    }
    return true;
}

bool isToken(std::string_view text) { return text.size() == 43 && allOf(text, kUrl); }

bool isFingerprint(std::string_view text) {
    constexpr std::string_view prefix = "SHA256:";
    return text.size() == prefix.size() + 43 && text.starts_with(prefix) && allOf(text.substr(prefix.size()), kStd);
}

}  // namespace fenn
