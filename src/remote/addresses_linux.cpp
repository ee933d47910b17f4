// This computer's interface addresses, from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "remote/client.hpp"

namespace fenn::remote {

// If getifaddrs fails the result is empty, the same as for a computer with no suitable address.
// The list has one entry per address, so an interface can appear several times.
std::vector<std::string> localAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> found;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null pointer here.
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        // The IPv6 length also fits the shorter IPv4 text, terminator included.
        char text[INET6_ADDRSTRLEN] = {};
        // inet_ntop takes the bare address inside the sockaddr, whose place depends on the family.
        const void* raw = family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
        InterfaceAddress a;
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.address = text;
        found.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return pickLocalAddresses(found);
}

}  // namespace fenn::remote
