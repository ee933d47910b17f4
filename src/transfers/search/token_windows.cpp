// Search tokens from the system's preferred random generator (BCrypt)
// rather than OpenSSL, whose per-thread state would stay behind on the
// blocking pool's threads.
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <cstdlib>

#include "core/encoding.hpp"
#include "transfers/search/publish.hpp"

namespace fenn::transfers {

std::string searchToken() {
    uint8_t bytes[16];
    // With the system-preferred generator the call fails only for bad
    // parameters; were it ever to fail, no token could be trusted, and a
    // predictable one must never be handed out.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
    return hexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace fenn::transfers
