/*
 * Asks the C library for the host name and the effective user's login name.
 */
#include "host/identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace fenn::host {

std::string hostName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, so even a truncated name ends in NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string accountName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
    return found->pw_name ? found->pw_name : "";
}

}  // namespace fenn::host
