#include "core/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

namespace fenn {

Status randomBytes(void* data, size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return fail(Error("The system's random source is unavailable"));
        p += chunk;
        size -= chunk;
    }
    return {};
}

}  // namespace fenn
