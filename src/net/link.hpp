// Links as a user or a server writes them, taken apart for callers that
// judge a link before anything is fetched, and redirect targets resolved
// against the link that answered with them. Boost.URL stays in link.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenn::net {

struct LinkParts {
    enum class HostKind { Name, IPv4, IPv6, Other };

    std::string scheme;  // lower case
    HostKind hostKind = HostKind::Other;
    // A name as written (percent-escapes kept); an address literal in its
    // usual text form, without brackets.
    std::string host;
    bool hasUserinfo = false;  // also an empty one ("https://@host/")
    bool hasPort = false;
    std::string port;          // as written: decimal 1..65535, leading zeros kept
    bool hasFragment = false;  // also an empty one
};

// Nothing when the text is not an absolute URL with an authority, or when
// its port is not plain decimal 1..65535 (also an empty one, and text
// glued to it: "https://host:443x/").
std::optional<LinkParts> parseLink(std::string_view text);

// `reference` (a Location header's value) resolved against the absolute
// URL `base`; nothing when either cannot be parsed.
std::optional<std::string> resolveLink(std::string_view base, std::string_view reference);

}  // namespace fenn::net
