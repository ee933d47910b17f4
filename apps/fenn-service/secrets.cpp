/*
 * Turns random bytes into tokens and UUID text, and hashes and compares secrets. Tokens and both
 * kinds of ID start from the same 32-byte draw, and a failed draw goes back to the caller as an
 * error. Only the job IDs keep state between calls: a last time and a counter, shared by all
 * threads under a mutex.
 */
#include "secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace fenn::service {
namespace {

// Without randomness no credential or ID may be issued at all.
Result<std::array<uint8_t, 32>> draw() {
    std::array<uint8_t, 32> bytes{};
    if (auto drawn = randomBytes(bytes.data(), bytes.size()); !drawn) return fail(std::move(drawn.error()));
    return bytes;
}

}  // namespace

Result<std::string> newToken() {
    const auto bytes = draw();
    if (!bytes) return fail(bytes.error());
    return base64Encode(std::span<const uint8_t>(*bytes), Base64::UrlRaw);
}

Result<std::string> newID() {
    auto drawn = draw();
    if (!drawn) return fail(std::move(drawn.error()));
    auto& b = *drawn;
    // Bytes 6 and 8 give up their high bits to the UUID version and variant: 0xa7 becomes 0x47,
    // and 0xff becomes 0xbf. Only the first 16 bytes drawn are used.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

Result<std::string> newJobID() {
    static std::mutex mutex;
    static uint64_t lastMillis = 0;
    static uint16_t sequence = 0;
    auto drawn = draw();
    if (!drawn) return fail(std::move(drawn.error()));
    auto& b = *drawn;
    uint64_t millis = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint16_t counter = 0;
    {
        // Within one millisecond, or when the clock steps back, the 12 bits
        // after the version count up; past 4095 the time is borrowed from
        // the next millisecond.
        std::lock_guard lock(mutex);
        // With lastMillis 1000 and sequence 4095, another call at 1000 yields 1001 and 0. A call
        // when the clock reads 1001 is then not greater, so it yields 1001 and 1.
        if (millis > lastMillis) {
            lastMillis = millis;
            sequence = 0;
        } else if (++sequence > 0x0fff) {
            ++lastMillis;
            sequence = 0;
        }
        millis = lastMillis;
        counter = sequence;
    }
    // The most significant byte goes first, so that sorting the text also sorts by time.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(millis >> (8 * (5 - i)));
    b[6] = static_cast<uint8_t>(0x70 | (counter >> 8));
    b[7] = static_cast<uint8_t>(counter & 0xff);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string digest(std::string_view secret) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(secret.data(), secret.size(), out, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    // The digest is raw and may hold zero bytes, so its size is passed explicitly.
    return std::string(reinterpret_cast<const char*>(out), size);
}

bool sameDigest(std::string_view a, std::string_view b) {
    // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A to Z, including those of UTF-8 sequences, stay as they are, whatever the
        // locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace fenn::service
