/*
 * Builds one wire frame: four length bytes, high byte first, then the message as JSON.
 */
#include "transfers/store.hpp"
#include "transfers/wire.hpp"

namespace fenn::transfers {

Result<std::string> frameOf(const message& m) {
    const std::string body = json::encode(m);
    if (body.empty() || body.size() > kMaxFrameBytes) return fail(errNeedsReview);
    std::string out(4, '\0');
    const auto n = static_cast<uint32_t>(body.size());
    // A 300-byte body gives the length bytes 0, 0, 1, 44.
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>((n >> 16) & 0xff);
    out[2] = static_cast<char>((n >> 8) & 0xff);
    out[3] = static_cast<char>(n & 0xff);
    out += body;
    return out;
}

}  // namespace fenn::transfers
