// This computer's interface addresses, from GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "remote/client.hpp"

namespace fenn::remote {

// Gathers one entry per unicast address and leaves the choice to pickLocalAddresses. A failed
// query gives an empty list.
std::vector<std::string> localAddresses() {
    // The size the system asks for, within reason: a few tries, as the
    // list may grow between calls.
    ULONG size = 16 * 1024;
    // The adapter records and the addresses they point to all lie inside this buffer, so it must
    // stay unchanged until the walk below is done.
    std::vector<unsigned char> buffer;
    // Starting with the overflow code lets the first pass run.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into `size`. If 16384 bytes are too few and it
    // asks for 40000, the second pass allocates 40000. A third overflow, or a request above 1 MiB,
    // leaves `rc` at the overflow code and so ends in the empty result.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW && size <= 1024 * 1024; ++attempt) {
        buffer.assign(size, 0);
        rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return {};
    std::vector<InterfaceAddress> found;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = sa->sa_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
            if (::inet_ntop(sa->sa_family, raw, text, sizeof text) == nullptr) continue;
            InterfaceAddress a;
            // State and type belong to the adapter, so all its addresses share them.
            a.up = adapter->OperStatus == IfOperStatusUp;
            a.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            a.address = text;
            found.push_back(std::move(a));
        }
    }
    return pickLocalAddresses(found);
}

}  // namespace fenn::remote
