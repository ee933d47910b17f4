// How a client reaches the host a URL names: the proxy, the resolver, and
// which of the target host's addresses it may connect to. The HTTP
// client's options and the WebSocket's both start with these, so that a
// program sets them once and both ways out follow them alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace fenn::net {

// Resolves a host name to IP address texts. Tests inject one so that any
// name reaches a loopback server; production uses the system resolver.
// Address literals never reach it.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(std::string host)>;

// Judges one address; an error refuses it.
using AddressFilter = std::function<Status(const std::string& address)>;

// The proxy settings the environment gives (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY and their lower-case forms; the upper-case one wins), read once.
struct ProxyConfig {
    std::string httpsProxy;  // for https and wss targets
    std::string httpProxy;   // for http and ws targets
    // Comma-separated: "*", host or domain names (".example.com" and
    // "example.com" both cover the domain and its subdomains), IP
    // addresses, CIDR ranges; names and addresses may carry ":port".
    std::string noProxy;

    static ProxyConfig fromEnvironment();
    // The proxy URL to use for `scheme://host:port` ("http://" put in front
    // when the setting names no scheme), or empty for a direct connection.
    // Loopback targets are never proxied. `host` may be bracketed.
    std::string proxyFor(const std::string& scheme, const std::string& host, uint16_t port) const;
};

// Which addresses of the target host, the host the URL names, may be
// connected to. It judges the addresses this side resolves the target to;
// through a proxy the proxy resolves and connects, and the filter would
// only see the proxy's own addresses. So a dial that the proxy settings
// send through a proxy while a filter is set fails before it connects
// anywhere (errAddressPolicyThroughProxy).
struct TargetAddressPolicy {
    AddressFilter filter;  // empty: every address
    // With a filter: one refused address refuses the whole name before
    // anything is dialled, instead of trying the others. A name that
    // answers with a mix may be turned toward the refused ones at any time.
    bool refuseNameOnAnyFiltered = false;
};

struct DialOptions {
    std::optional<ProxyConfig> proxy = ProxyConfig::fromEnvironment();  // nullopt: never a proxy
    Resolver resolver;                                                   // empty: the system resolver
    TargetAddressPolicy targetAddresses;
    // From asking for a name's addresses to the answer. A lookup that
    // outlives this, or the dial's context, is abandoned and left to
    // finish on its own: a hanging resolver never holds the caller.
    std::optional<std::chrono::milliseconds> resolveTimeout;
    // Tests only: every connection is made to this port, whatever the URL
    // names (the URL's port still goes into the Host header).
    std::optional<uint16_t> dialPortOverride;
};

// A target address filter together with a proxy that the target's dial
// would go through. Recognised with `is` through any wrapping.
extern const ErrorIdentity errAddressPolicyThroughProxy;

}  // namespace fenn::net
