// Request and proxy URLs taken apart. Internal to src/net.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace boost::urls {
class url_view;
}

namespace fenn::net::detail {

// The port a URL with an authority names, checked where Boost.URL is lax:
// "host:443x" comes back as port 443 with the path "x", "host:abc" as an
// empty port with the path "abc", and 0, 65536 or 99999999999 all as port
// 0. Nothing when no port is named; an error for an empty port, anything
// but decimal 1..65535, or a path glued to the authority. Every parser of
// links here goes through it, so that none can be read two ways.
Result<std::optional<uint16_t>> authorityPort(const boost::urls::url_view& u);

// An absolute http, https, ws or wss URL taken apart.
struct Target {
    std::string scheme;        // lower case
    std::string host;          // lower case, no brackets: what is dialled and verified
    std::string authority;     // host and port exactly as the URL writes them (Host header)
    uint16_t port = 0;         // the URL's or the scheme's default
    std::string pathAndQuery;  // "/" when the URL has no path
    std::string origin() const { return scheme + "://" + authority; }
    bool tls() const { return scheme == "https" || scheme == "wss"; }
};

Result<Target> parseTarget(std::string_view url);

// "localhost", 127.0.0.0/8, ::1 (also IPv4-mapped); `host` without brackets.
bool isLoopbackHost(std::string_view host);

// A proxy URL taken apart. `authorization` is the Proxy-Authorization value
// made from the URL's user info, or empty. It is a credential: it never goes
// into an error text.
struct ProxyEndpoint {
    std::string host;  // no brackets
    uint16_t port = 0;
    std::string authorization;
    std::string display() const;  // host:port, for error texts
};

Result<ProxyEndpoint> parseProxyUrl(std::string_view url);

// Header names compare without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// An RFC 9110 token: what methods and header names are made of.
bool isHttpToken(std::string_view text);

// False for a value with CR, LF or NUL: it would end the header early and
// let the rest pass for headers (or a second request) of their own.
bool isFieldValue(std::string_view text);

// Whether a comma-separated header value lists `token` (any case).
bool listsToken(std::string_view value, std::string_view token);

// How a request's Transfer-Encoding (all its fields joined as one list)
// frames the body. Only "chunked" alone is read: with any other coding a
// server that reads no body would take the body for the next request.
enum class TransferCoding {
    Chunked,      // "chunked" and nothing else
    NotFinal,     // "chunked" somewhere but not as the one, final coding: 400
    Unsupported,  // codings this server does not decode: 501
};
TransferCoding requestTransferCoding(std::string_view joined);

}  // namespace fenn::net::detail
