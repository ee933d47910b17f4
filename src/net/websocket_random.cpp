// Every random byte the WebSocket uses is asked for in randomBytes below,
// the one place to point at a shared source of them.
#include "net/websocket_random.hpp"

#include <array>
#include <cerrno>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace fenn::net::detail {

// Straight from the system's generator: OpenSSL's would keep generator
// state on every thread that sends, the relay's among them.
#ifdef _WIN32
bool randomBytes(void* into, size_t n) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (n > 0) {
        const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        bytes += chunk;
        n -= chunk;
    }
    return true;
}
#else
bool randomBytes(void* into, size_t n) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (n > 0) {
        const ssize_t got = ::getrandom(bytes, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
#endif

uint32_t nextMaskKey() {
    thread_local std::array<uint32_t, 256> keys;
    thread_local size_t next = keys.size();
    if (next == keys.size()) {
        if (!randomBytes(keys.data(), sizeof keys)) throw std::runtime_error("no random bytes for WebSocket masking");
        next = 0;
    }
    return keys[next++];
}

}  // namespace fenn::net::detail
