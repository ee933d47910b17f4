// Base64 in its three variants, and hex. Any bytes encode to text of the
// right length that decodes back to them; any text that decodes re-encodes
// to itself, except for the unused low bits of its last character, which
// the decoder does not insist are zero.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "support/check.hpp"

namespace {

using namespace fenn;

constexpr std::array<Base64, 3> kVariants = {Base64::Std, Base64::StdRaw, Base64::UrlRaw};

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// `canonical` and `text` differ at most in the bits of the last data
// character that carry no byte.
bool sameButUnusedBits(std::string_view canonical, std::string_view text) {
    if (canonical.size() != text.size()) return false;
    std::string_view data = text.substr(0, text.find('='));
    if (data.empty() || canonical == text) return canonical == text;
    const size_t last = data.size() - 1;
    if (canonical.substr(0, last) != text.substr(0, last) || canonical.substr(last + 1) != text.substr(last + 1))
        return false;
    // 2 leftover characters carry 8 bits of 12, 3 carry 16 of 18.
    const size_t unused = data.size() % 4 == 2 ? 4 : data.size() % 4 == 3 ? 2 : 0;
    const int a = sextet(canonical[last]), b = sextet(text[last]);
    return unused > 0 && (a >> unused) == (b >> unused) && (a & ((1 << unused) - 1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const Base64 variant : kVariants) {
        const std::string encoded = base64Encode(bytes, variant);
        const size_t expectedLength = variant == Base64::Std ? (size + 2) / 3 * 4 : (size * 4 + 2) / 3;
        FENN_FUZZ_CHECK(encoded.size() == expectedLength, encoded);
        const auto back = base64Decode(encoded, variant);
        FENN_FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()), encoded);

        const auto decoded = base64Decode(text, variant);
        if (!decoded) continue;
        const std::string again = base64Encode(std::span<const uint8_t>(*decoded), variant);
        FENN_FUZZ_CHECK(sameButUnusedBits(again, text), std::string(text) + " -> " + again);
    }

    const std::string hex = hexEncode(bytes);
    const auto hexBack = hexDecode(hex);
    FENN_FUZZ_CHECK(hexBack && std::equal(hexBack->begin(), hexBack->end(), bytes.begin(), bytes.end()), hex);
    if (const auto fromHex = hexDecode(text)) {
        const std::string lower = hexEncode(std::span<const uint8_t>(*fromHex));
        FENN_FUZZ_CHECK(lower.size() == size, lower);
        for (size_t i = 0; i < size; ++i)
            FENN_FUZZ_CHECK(lower[i] == (text[i] >= 'A' && text[i] <= 'F' ? text[i] - 'A' + 'a' : text[i]), text);
    }
    return 0;
}
