/*
 * Decides between a direct connection and a proxy for one target, so that a malformed proxy URL or
 * a filter that cannot apply ends the dial early.
 */
#include "net/dial_route.hpp"

namespace fenn::net {

const ErrorIdentity errAddressPolicyThroughProxy{
    "the target's address filter cannot be applied through a proxy"};

namespace detail {

Result<Route> routeTo(const DialOptions& options, const Target& target) {
    Route route;
    if (options.proxy) route.proxyUrl = options.proxy->proxyFor(target.scheme, target.host, target.port);
    if (route.proxyUrl.empty()) return route;
    auto parsed = parseProxyUrl(route.proxyUrl);
    if (!parsed) return fail(parsed.error());
    route.proxy = std::move(*parsed);
    if (options.targetAddresses.filter) {
        // Names the proxy through display(), because proxyUrl may hold a credential; the wrapped
        // identity is what callers test for.
        return fail(Error::wrap("proxy " + route.proxy->display() + ": " + std::string(errAddressPolicyThroughProxy.text),
                                Error(errAddressPolicyThroughProxy)));
    }
    return route;
}

}  // namespace detail

}  // namespace fenn::net
