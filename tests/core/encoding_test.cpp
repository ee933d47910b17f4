/*
 * Checks the fixed text forms that values take: identifiers, tokens and fingerprints, Base64 and
 * hex, text made fit for a terminal, and times as Unix milliseconds. Rules with many cases are
 * kept as tables of input and expected result, and a failing row prints its input. Codecs are
 * tried in both directions, with emphasis on what a decoder must refuse.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"

namespace fenn {
namespace {

TEST(Ids, Patterns) {
    // A plain function pointer lets the three matchers share one table.
    struct Case {
        bool (*match)(std::string_view);
        std::string text;
        bool ok;
    };
    // A token has 43 characters, the unpadded Base64 length of 32 bytes. `token.substr(1)` leaves
    // 42, so adding "=" or "+" restores the length and only the character can be the reason for
    // refusal. The rows ending in a newline catch a match that stops just before a final line
    // break.
    const std::string token(43, 'A');
    const Case cases[] = {
        {isDeviceID, "123e4567-e89b-12d3-a456-426614174000", true},
        {isDeviceID, "123E4567-E89B-12D3-A456-426614174ABC", true},
        {isDeviceID, "123e4567-e89b-12d3-a456-426614174000\n", false},
        {isDeviceID, "123e4567-e89b-12d3-a456-42661417400", false},
        {isDeviceID, "123e4567e89b-12d3-a456-4266141740000", false},
        {isDeviceID, "123e4567-e89b-12d3-a456-42661417400g", false},
        {isDeviceID, "", false},
        {isToken, token, true},
        {isToken, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-Z", true},
        {isToken, token + "\n", false},
        {isToken, token.substr(1), false},
        {isToken, token.substr(1) + "=", false},
        {isToken, token.substr(1) + "+", false},
        {isFingerprint, "SHA256:" + std::string(42, 'a') + "+", true},
        {isFingerprint, "SHA256:" + std::string(42, 'a') + "/", true},
        {isFingerprint, "SHA256:" + std::string(42, 'a') + "-", false},
        {isFingerprint, "sha256:" + std::string(43, 'a'), false},
        {isFingerprint, "SHA256:" + std::string(43, 'a') + "\n", false},
        {isFingerprint, "SHA256:" + std::string(44, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.match(c.text), c.ok) << c.text;
}

TEST(Base64, Variants) {
    // The bits 11111011 11111111 00000001 split into the values 62, 63, 60 and 1. The first two
    // are where the alphabets differ: "+/" in the standard one, "-_" in the URL one.
    const std::string bytes = "\xfb\xff\x01";
    EXPECT_EQ(base64Encode(bytes, Base64::Std), "+/8B");
    EXPECT_EQ(base64Encode(bytes, Base64::UrlRaw), "-_8B");
    EXPECT_EQ(base64Encode(std::string_view("ab"), Base64::Std), "YWI=");
    EXPECT_EQ(base64Encode(std::string_view("ab"), Base64::StdRaw), "YWI");
    EXPECT_EQ(base64Encode(std::string_view("a"), Base64::Std), "YQ==");
    EXPECT_EQ(base64Encode(std::string_view(""), Base64::Std), "");
    const std::vector<uint8_t> key(32, 0xAB);
    const std::string enc = base64Encode(key, Base64::UrlRaw);
    // Ten groups of three bytes give 40 characters and the last two bytes give 3, without padding.
    EXPECT_EQ(enc.size(), 43u);
    EXPECT_EQ(base64Decode(enc, Base64::UrlRaw), key);
}

TEST(Base64, StrictDecoding) {
    struct Case {
        std::string text;
        Base64 variant;
        bool ok;
    };
    // Std demands its padding, the raw variants refuse it, and the alphabets do not mix. A lone
    // "Y" carries 6 bits, too few for a byte. Empty text decodes to an empty value, which counts
    // as success.
    const Case cases[] = {
        {"YWI=", Base64::Std, true},   {"YQ==", Base64::Std, true},   {"YWI", Base64::Std, false},
        {"YWI=", Base64::StdRaw, false}, {"YWI", Base64::StdRaw, true}, {"YWI=", Base64::UrlRaw, false},
        {"Y===", Base64::Std, false},  {"Y=I=", Base64::Std, false},  {"YQ=", Base64::Std, false},
        {"+/8B", Base64::UrlRaw, false}, {"-_8B", Base64::UrlRaw, true}, {"-_8B", Base64::Std, false},
        {"YWJj\n", Base64::StdRaw, false}, {"Y", Base64::StdRaw, false}, {"", Base64::UrlRaw, true},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text, c.variant).has_value(), c.ok) << c.text;
}

TEST(Hex, LowerCaseRoundTrip) {
    // The length is given because the text starts with a NUL, which would otherwise end it at
    // once.
    EXPECT_EQ(hexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(hexDecode("00ABff"), (std::vector<uint8_t>{0, 0xab, 0xff}));
    // An odd number of digits is refused, as is a character that is not a hex digit.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}

TEST(TerminalText, ControlsAndBrokenBytesAreWrittenOut) {
    struct Case {
        std::string in, out;
        bool control;
    };
    const Case cases[] = {
        {"Pixel 8", "Pixel 8", false},
        {"Bj\u00f6rn's \u201cphone\u201d \U0001F4F1", "Bj\u00f6rn's \u201cphone\u201d \U0001F4F1", false},
        {"a\\b", "a\\b", false},
        {"\x1b[2K\rforged", "\\x1B[2K\\x0Dforged", true},
        {"line\nnext\tx\x7f", "line\\x0Anext\\x09x\\x7F", true},
        {std::string("nul\0end", 7), "nul\\x00end", true},
        {"c1 \u0085 \u009b", "c1 \\x85 \\x9B", true},
        {"evil\u202etxt.exe", "evil\\u202Etxt.exe", true},
        {"\u2066iso\u2069 \u200f \u061c", "\\u2066iso\\u2069 \\u200F \\u061C", true},
        {"bad \xff\xc0\x80 end", "bad \\xFF\\xC0\\x80 end", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminalSafe(c.in), c.out) << c.in;
        EXPECT_EQ(hasControlCharacters(c.in), c.control) << c.in;
        EXPECT_FALSE(hasControlCharacters(terminalSafe(c.in))) << c.in;
    }
}

TEST(Clock, UnixMillis) {
    using namespace std::chrono;
    EXPECT_EQ(toUnixMillis(sys_days{year{1} / January / 1}), kZeroTimeMillis);
    EXPECT_EQ(toUnixMillis(fromUnixMillis(kZeroTimeMillis)), kZeroTimeMillis);
    // One millisecond before the epoch must come back as -1 and not be rounded to 0.
    EXPECT_EQ(toUnixMillis(fromUnixMillis(-1)), -1);
    EXPECT_EQ(toUnixMillis(sys_days{year{2020} / January / 1} + 5ms), 1577836800005);
    const int64_t now = nowMillis();
    EXPECT_GT(now, 1700000000000);
    // The nanoseconds are read after `now`, so a slow machine may widen the gap; up to one second
    // is allowed.
    EXPECT_LE(nowNanos() / 1000000 - now, 1000);
}

}  // namespace
}  // namespace fenn
