#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace fenn {

Status randomBytes(void* data, size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            // Only a signal interrupts a read of the initialised pool.
            if (errno == EINTR) continue;
            return fail(Error::wrap("The system's random source is unavailable", Error::fromErrno(errno)));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace fenn
