// Search tokens from the system's random generator rather than OpenSSL's,
// whose per-thread state would stay behind on the blocking pool's threads.
#include <cstdint>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "transfers/search/publish.hpp"

namespace fenn::transfers {

Result<std::string> searchToken() {
    uint8_t bytes[16];
    if (auto drawn = randomBytes(bytes, sizeof bytes); !drawn) return fail(std::move(drawn.error()));
    return hexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace fenn::transfers
