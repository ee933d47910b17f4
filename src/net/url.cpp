// Taking request and proxy URLs apart. Boost.URL parses; what it lets
// through too easily (odd ports, a "path" glued to the port) is checked
// here.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/encoding.hpp"
#include "net/url.hpp"

namespace fenn::net::detail {

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for the
// negative values a plain char may hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Decimal 1..65535; Boost.URL maps out-of-range ports to 0 and keeps going.
std::optional<uint16_t> portNumber(std::string_view text) {
    // Five digits are enough for 65535 and cannot overflow `value`. Leading zeros count towards
    // the limit: "00080" gives 80, "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit, so "80a" yields 80 with `end` short of the
    // text's end; comparing `end` catches that.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

struct HostPart {
    std::string host;       // lower case, no brackets
    std::string authority;  // as written
    std::optional<uint16_t> port;
};

// The host and port of a parsed URL; `what` names the URL in errors.
Result<HostPart> hostPart(const boost::urls::url_view& u, const std::string& what) {
    HostPart out;
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        out.host = u.host_ipv4_address().to_string();
        break;
    case boost::urls::host_type::ipv6:
        out.host = u.host_ipv6_address().to_string();
        break;
    case boost::urls::host_type::name:
        out.host = lower(u.encoded_host());
        // Percent-escapes in a host name are legal URL syntax but no
        // resolver or certificate would agree on what they mean.
        if (out.host.find('%') != std::string::npos) return fail(Error(what + " has an invalid host name"));
        break;
    default:
        break;
    }
    if (out.host.empty()) return fail(Error(what + " has no host"));
    auto port = authorityPort(u);
    if (!port) return fail(Error(what + " has an invalid port"));
    out.port = *port;
    out.authority = std::string(u.encoded_host_and_port());
    return out;
}

}  // namespace

Result<std::optional<uint16_t>> authorityPort(const boost::urls::url_view& u) {
    // With an authority, a path is empty or begins with "/" (RFC 3986,
    // 3.3): anything else is the rest of a port Boost.URL stopped reading.
    const auto path = u.encoded_path();
    if (!path.empty() && path.front() != '/') return fail(Error("invalid port"));
    if (!u.has_port()) return std::optional<uint16_t>();
    auto number = portNumber(u.port());
    if (!number) return fail(Error("invalid port"));
    return number;
}

Result<Target> parseTarget(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(Error("invalid URL"));
    const auto& u = *parsed;
    Target t;
    t.scheme = lower(u.scheme());
    uint16_t defaultPort = 0;
    if (t.scheme == "http" || t.scheme == "ws") {
        defaultPort = 80;
    } else if (t.scheme == "https" || t.scheme == "wss") {
        defaultPort = 443;
    } else {
        return fail(Error("unsupported URL scheme \"" + t.scheme + "\""));
    }
    if (!u.has_authority()) return fail(Error("URL has no host"));
    if (u.has_userinfo()) return fail(Error("URL must not carry user information"));
    auto hp = hostPart(u, "URL");
    if (!hp) return fail(hp.error());
    t.host = std::move(hp->host);
    t.authority = std::move(hp->authority);
    t.port = hp->port.value_or(defaultPort);
    const auto path = u.encoded_path();
    t.pathAndQuery = path.empty() ? std::string("/") : std::string(path);
    if (u.has_query()) {
        t.pathAndQuery += '?';
        t.pathAndQuery += std::string_view(u.encoded_query());
    }
    return t;
}

// Nothing is resolved here: apart from "localhost", a name that is not an address literal gives
// false.
bool isLoopbackHost(std::string_view host) {
    if (lower(host) == "localhost") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
    }
    return addr.is_loopback();
}

std::string ProxyEndpoint::display() const {
    // Only an IPv6 address has a colon in `host`; the brackets keep its colons apart from the
    // port's, as in "[::1]:8080".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ProxyEndpoint> parseProxyUrl(std::string_view url) {
    std::string text(url);
    // Without this, "proxy:3128" would be read as a URL whose scheme is "proxy".
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    // The text may hold a password: errors never quote it.
    if (!parsed) return fail(Error("invalid proxy URL"));
    const auto& u = *parsed;
    if (lower(u.scheme()) != "http") {
        return fail(Error("unsupported proxy scheme \"" + lower(u.scheme()) + "\" (only http proxies are supported)"));
    }
    auto path = u.encoded_path();
    if (!u.has_authority() || !(path.empty() || path == "/") || u.has_query() || u.has_fragment()) {
        return fail(Error("invalid proxy URL"));
    }
    auto hp = hostPart(u, "proxy URL");
    if (!hp) return fail(hp.error());
    ProxyEndpoint p;
    p.host = std::move(hp->host);
    p.port = hp->port.value_or(80);
    // An empty "@" yields no authorization, while a user without a password still does, encoded as
    // "user:".
    if (u.has_userinfo() && (!u.encoded_user().empty() || u.has_password())) {
        // user() and password() undo percent-escapes, so "a%40b:c" is encoded to Base64 as
        // "a@b:c".
        const std::string credentials = u.user() + ":" + u.password();
        p.authorization = "Basic " + base64Encode(credentials, Base64::Std);
    }
    return p;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size check must come first: this form of std::equal reads as many bytes from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool isHttpToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool isFieldValue(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

// The items of a comma-separated list, blanks around them dropped, empty
// ones skipped.
template <class F>
void forEachListItem(std::string_view value, F&& f) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // The callback returns true to stop the walk early.
        if (!item.empty() && f(item)) return;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

bool listsToken(std::string_view value, std::string_view token) {
    bool found = false;
    // The assignment's value is also the callback's result, so the walk ends at the first match.
    forEachListItem(value, [&](std::string_view item) { return found = equalsIgnoreCase(item, token); });
    return found;
}

TransferCoding requestTransferCoding(std::string_view joined) {
    size_t count = 0;
    bool anyChunked = false;
    bool lastChunked = false;
    forEachListItem(joined, [&](std::string_view item) {
        ++count;
        // Overwritten for each item, so after the walk it describes the last one. The callback
        // returns false throughout, so that no item is skipped.
        lastChunked = equalsIgnoreCase(item, "chunked");
        anyChunked = anyChunked || lastChunked;
        return false;
    });
    if (count == 1 && lastChunked) return TransferCoding::Chunked;
    // Chunked last over another coding is well framed, but the coding
    // beneath is one this server does not decode.
    if (lastChunked) return TransferCoding::Unsupported;
    // "chunked, gzip" and a list without items end here; "gzip" alone falls through to
    // Unsupported.
    if (anyChunked || count == 0) return TransferCoding::NotFinal;
    return TransferCoding::Unsupported;
}

}  // namespace fenn::net::detail
