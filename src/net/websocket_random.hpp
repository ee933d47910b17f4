// The WebSocket's random bytes: masking keys and the handshake's nonce.
// Internal to src/net.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenn::net::detail {

// Fills `into` with `n` bytes from the system's generator; false when it
// has none to give.
bool randomBytes(void* into, size_t n);

// The next masking key. Keys must be unpredictable to whatever sits
// between the two ends; they are drawn a block at a time per thread.
// Throws when the system has no random bytes.
uint32_t nextMaskKey();

}  // namespace fenn::net::detail
