/*
 * Hands out masking keys from a per-thread block of 256, refilled when used up.
 */
#include "net/websocket_random.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "core/random.hpp"

namespace fenn::net::detail {

uint32_t nextMaskKey() {
    thread_local std::array<uint32_t, 256> keys;
    // Starting at the end makes the first call fill the block.
    thread_local size_t next = keys.size();
    if (next == keys.size()) {
        if (!randomBytes(keys.data(), sizeof keys)) throw std::runtime_error("no random bytes for WebSocket masking");
        next = 0;
    }
    return keys[next++];
}

}  // namespace fenn::net::detail
