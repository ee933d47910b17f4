// The environment's proxy settings, read the way common command-line tools
// read them.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "net/url.hpp"
#include "net/http.hpp"

namespace fenn::net {

namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower has undefined behaviour for negative
    // values, which bytes above 0x7f become where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The first of the names that is set to something.
std::string environment(const char* upper, const char* lowerName) {
    // The upper-case name wins when both are set. An empty value counts as unset, so the
    // lower-case name still gets its turn.
    for (const char* name : {upper, lowerName}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// Also serves as the test for whether text is an address literal: a name gives nullopt rather than
// an exception, and no DNS lookup takes place.
std::optional<ip::address> address(std::string_view text) {
    boost::system::error_code ec;
    auto addr = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return addr;
}

std::optional<unsigned> number(std::string_view text, unsigned max) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // "80x". Empty text, a sign and a value above max give nothing too.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Compares only the first prefix bits, so a prefix of 0 matches any host of the same family. The
// caller keeps prefix at 128 or less, which keeps the byte index inside the 16-byte arrays.
bool inRange(const ip::address& host, const ip::address& network, unsigned prefix) {
    if (host.is_v4() != network.is_v4()) return false;
    auto bytesOf = [](const ip::address& a) {
        std::array<unsigned char, 16> out{};
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        } else {
            auto b = a.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), out.begin());
        }
        return out;
    };
    const auto h = bytesOf(host), n = bytesOf(network);
    for (unsigned i = 0; i < prefix / 8; ++i) {
        if (h[i] != n[i]) return false;
    }
    if (prefix % 8 != 0) {
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - prefix % 8));
        if ((h[prefix / 8] & mask) != (n[prefix / 8] & mask)) return false;
    }
    return true;
}

// One NO_PROXY entry against a lower-case host without brackets. Entries
// that make no sense match nothing.
bool entryMatches(std::string_view entry, const std::string& host, const std::optional<ip::address>& hostAddr,
                  uint16_t port) {
    std::string name(entry);
    std::optional<unsigned> wantPort;
    // front() needs a non-empty entry; proxyFor skips the empty ones.
    if (name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !(wantPort = number(rest.substr(1), 65535))) return false;
        }
    } else if (const auto slash = name.find('/'); slash != std::string::npos) {
        auto network = address(name.substr(0, slash));
        auto prefix = number(std::string_view(name).substr(slash + 1), network && network->is_v4() ? 32 : 128);
        return network && prefix && hostAddr && inRange(*hostAddr, *network, *prefix);
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        // Exactly one colon means name:port. An entry with more is a bare IPv6 address such as ::1
        // and goes on whole to the address comparison.
        const auto colon = name.find(':');
        if (!(wantPort = number(std::string_view(name).substr(colon + 1), 65535))) return false;
        name.resize(colon);
    }
    if (wantPort && *wantPort != port) return false;
    // Addresses are compared in parsed form, so 0:0:0:0:0:0:0:1 matches ::1. An address entry is
    // decided here and is not tried as a domain suffix.
    if (auto addr = address(name)) return hostAddr && *hostAddr == *addr;
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with(".")) name.erase(0, 1);
    if (name.empty()) return false;
    // The dot check keeps a suffix match on a label border. For example.com, the host
    // a.example.com has a dot at index 13 - 11 - 1 = 1 and matches; badexample.com has 'd' at
    // index 2 and does not.
    return host == name || (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
    ProxyConfig config;
    config.httpsProxy = environment("HTTPS_PROXY", "https_proxy");
    config.httpProxy = environment("HTTP_PROXY", "http_proxy");
    config.noProxy = environment("NO_PROXY", "no_proxy");
    return config;
}

// An empty result means a direct connection: no proxy for the scheme, a loopback host, or a
// NO_PROXY match. The loopback test comes before the list, so no setting can send such a host
// through the proxy.
std::string ProxyConfig::proxyFor(const std::string& scheme, const std::string& hostText, uint16_t port) const {
    const std::string s = lower(scheme);
    std::string proxy;
    if (s == "https" || s == "wss") {
        proxy = httpsProxy;
    } else if (s == "http" || s == "ws") {
        proxy = httpProxy;
    }
    proxy = std::string(trim(proxy));
    if (proxy.empty()) return {};

    std::string host = lower(hostText);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (detail::isLoopbackHost(host)) return {};
    const auto hostAddr = address(host);

    std::string_view rest = noProxy;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string entry = lower(trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return {};
        if (entryMatches(entry, host, hostAddr, port)) return {};
    }
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

}  // namespace fenn::net
