// Random bytes from the operating system's generator: the kernel's on
// Linux, the system-preferred one on Windows. No per-thread state stays
// behind on the threads that ask (the blocking pool's, say).
#pragma once

#include <cstddef>

#include "core/error.hpp"

namespace fenn {

// Fills `size` bytes at `data`. Fails only when the system has no random
// source to give; nothing that needed the bytes may then go ahead.
Status randomBytes(void* data, size_t size);

}  // namespace fenn
