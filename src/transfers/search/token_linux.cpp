// Search tokens from the kernel's random source: getrandom rather than
// OpenSSL, whose per-thread state would stay behind on the blocking pool's
// threads.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "core/encoding.hpp"
#include "transfers/search/publish.hpp"

namespace fenn::transfers {

std::string searchToken() {
    uint8_t bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        // The entropy pool is initialised long before a user session
        // starts; only a signal can interrupt a read this small.
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n > 0) have += static_cast<size_t>(n);
    }
    return hexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace fenn::transfers
