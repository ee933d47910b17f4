/*
 * Splits absolute URLs into owned strings and resolves references against a base, with Boost.URL
 * doing the parsing. The two functions share no state, and input that does not parse gives an
 * empty optional.
 */
#include "net/link.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "net/url.hpp"

namespace fenn::net {

std::optional<LinkParts> parseLink(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    // A scheme is required, so "//host/x" fails to parse; "mailto:a@b" parses but has no
    // authority.
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const auto& u = *parsed;
    // A link its parser reads one way and a server another is no link.
    if (!detail::authorityPort(u)) return std::nullopt;
    LinkParts out;
    out.scheme = std::string(u.scheme());
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    switch (u.host_type()) {
        case boost::urls::host_type::name:
            out.hostKind = LinkParts::HostKind::Name;
            out.host = std::string(u.encoded_host());
            break;
        case boost::urls::host_type::ipv4:
            out.hostKind = LinkParts::HostKind::IPv4;
            out.host = u.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::ipv6:
            out.hostKind = LinkParts::HostKind::IPv6;
            // Printed from the parsed address, not copied from the text: "[0:0:0:0:0:0:0:1]" and
            // "[::1]" both give "::1".
            out.host = u.host_ipv6_address().to_string();
            break;
        default:
            out.hostKind = LinkParts::HostKind::Other;
            out.host = std::string(u.encoded_host());
            break;
    }
    out.hasUserinfo = u.has_userinfo();
    out.hasPort = u.has_port();
    out.port = std::string(u.port());
    out.hasFragment = u.has_fragment();
    return out;
}

std::optional<std::string> resolveLink(std::string_view base, std::string_view reference) {
    auto b = boost::urls::parse_uri(base);
    if (!b) return std::nullopt;
    auto r = boost::urls::parse_uri_reference(reference);
    if (!r) return std::nullopt;
    // Owns its text, whereas the parsed base and reference only view the arguments.
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
    return std::string(out.buffer());
}

}  // namespace fenn::net
