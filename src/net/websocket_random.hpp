// The WebSocket's masking keys. Internal to src/net.
#pragma once

#include <cstdint>

namespace fenn::net::detail {

// The next masking key. Keys must be unpredictable to whatever sits
// between the two ends; they come from the system's generator (core/random,
// which keeps no per-thread state of its own), a block at a time per
// thread. Throws when the system has no random bytes; the socket's
// operations turn that into their error.
uint32_t nextMaskKey();

}  // namespace fenn::net::detail
