// The way a dial takes to its target under DialOptions. Internal to
// src/net.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "net/dial.hpp"
#include "net/url.hpp"

namespace fenn::net::detail {

struct Route {
    // The proxy URL the settings choose for the target, as configured (it
    // keys pooled connections; it may hold a credential, so it never goes
    // into an error text), and the same taken apart. Empty and nothing
    // for a direct connection.
    std::string proxyUrl;
    std::optional<ProxyEndpoint> proxy;
};

// The route to `target`: the proxy chosen for it, parsed once here for
// every later step. Refuses a target address filter together with a proxy
// (errAddressPolicyThroughProxy), before anything is resolved or dialled.
Result<Route> routeTo(const DialOptions& options, const Target& target);

}  // namespace fenn::net::detail
