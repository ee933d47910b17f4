/*
 * Decides which links and addresses a download may use, and builds the names of its files in the
 * worker directory. A link is judged as text first, by length, scheme, login, fragment and port;
 * then an address literal goes on to the address tests, while a host name passes. The address
 * tests compare IPv4 or IPv6 bits with a table of refused prefixes. No state is kept between
 * calls, and the only disk access is the look for a cancel marker.
 */
#include "transfers/download/guard.hpp"

#include <array>

#include "core/ids.hpp"
#include "net/link.hpp"

namespace fenn::transfers {

const ErrorIdentity errPublicLink{
    "Use a public HTTPS file link. Private network addresses and browser logins are not supported."};
const ErrorIdentity errDownloadFailed{"Download failed. Check the file link and available disk space, then retry."};
const ErrorIdentity errWebpage{
    "This link returned a webpage. Use the direct file link, or download in the browser and fenn the saved file."};

namespace {

namespace ip = boost::asio::ip;

struct Prefix4 {
    uint32_t network;
    int bits;
};

struct Prefix6 {
    std::array<uint8_t, 16> network;
    int bits;
};

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

bool within(uint32_t address, const Prefix4& p) {
    const uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    return (address & mask) == (p.network & mask);
}

// Compares whole bytes while at least 8 bits remain, then only the upper bits of the last one.
// With fc00::/7 the mask is 0xfe, so a first byte of 0xfd matches; with fe80::/10 the second
// byte's mask is 0xc0, so fe80 to febf match.
bool within(const std::array<uint8_t, 16>& address, const Prefix6& p) {
    int bits = p.bits;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((address[i] & mask) != (p.network[i] & mask)) return false;
    }
    return true;
}

// Loopback, private, link-local and multicast ranges, and the blocks the
// IANA special-purpose registry sets aside (shared address space, the
// documentation and benchmarking networks, the reserved class E, ...).
constexpr std::array<Prefix4, 14> kRefused4 = {{
    {v4(127, 0, 0, 0), 8},
    {v4(224, 0, 0, 0), 4},
    {v4(169, 254, 0, 0), 16},
    {v4(10, 0, 0, 0), 8},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 168, 0, 0), 16},
    {v4(0, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(240, 0, 0, 0), 4},  // also 255.255.255.255
}};

// The given bytes lead and the rest stay zero. The loop does not check its bound, so head must
// hold at most 16 bytes.
constexpr std::array<uint8_t, 16> b6(std::initializer_list<uint8_t> head) {
    std::array<uint8_t, 16> out{};
    size_t i = 0;
    for (uint8_t b : head) out[i++] = b;
    return out;
}

const std::array<Prefix6, 8> kRefused6 = {{
    {b6({0xff}), 8},              // multicast
    {b6({0xfe, 0x80}), 10},       // link-local
    {b6({0xfc}), 7},              // unique local
    {b6({0x20, 0x01}), 23},       // IETF protocol assignments
    {b6({0x20, 0x01, 0x0d, 0xb8}), 32},  // documentation
    {b6({0x20, 0x02}), 16},       // 6to4
    {b6({0x00, 0x64, 0xff, 0x9b}), 96},        // NAT64
    {b6({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}), 48},  // local-use NAT64
}};

bool public4(const ip::address_v4& address) {
    const uint32_t a = address.to_uint();
    if (a == 0 || a == 0xffffffffu) return false;
    for (const auto& p : kRefused4) {
        if (p.bits != 0 && within(a, p)) return false;
    }
    return true;
}

bool public6(const ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    std::array<uint8_t, 16> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    if (address.is_unspecified() || address.is_loopback()) return false;
    // Unicast on the public internet is all inside 2000::/3; an address
    // with a zone belongs to one link of this computer.
    if (address.scope_id() != 0 || (a[0] & 0xe0) != 0x20) return false;
    for (const auto& p : kRefused6) {
        if (p.bits != 0 && within(a, p)) return false;
    }
    return true;
}

}  // namespace

std::string downloadFile(std::string_view kind) {
    std::string out(names::downloadInfix);
    out += kind;
    return out;
}

std::string downloadCancelKind(int64_t attempt) { return ".cancel." + std::to_string(attempt); }

bool publicDownloadIP(const ip::address& address) {
    if (address.is_v4()) return public4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return public4(ip::make_address_v4(ip::v4_mapped, v6));
    return public6(v6);
}

bool publicDownloadIP(std::string_view text) {
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(text), ec);
    return !ec && publicDownloadIP(address);
}

Status validateDownloadURL(std::string_view url) {
    const auto refuse = [] { return Status(fail(errPublicLink)); };
    if (url.size() > kMaxDownloadURLBytes) return refuse();
    const auto link = net::parseLink(url);
    if (!link || link->scheme != "https" || link->host.empty()) return refuse();
    if (link->hasUserinfo || link->hasFragment) return refuse();
    if (link->hasPort && link->port != "443") return refuse();
    switch (link->hostKind) {
        case net::LinkParts::HostKind::Name:
            return {};
        case net::LinkParts::HostKind::IPv4:
        case net::LinkParts::HostKind::IPv6:
            if (!publicDownloadIP(std::string_view(link->host))) return refuse();
            return {};
        case net::LinkParts::HostKind::Other:
            break;
    }
    return refuse();
}

Status DownloadJob::validate(const Config& config) const {
    // These fields are judged before the link, so a request with both a foreign DeviceID and a
    // refused link reports errNeedsReview.
    if (Version != 1 || !isDeviceID(ID) || DeviceID != config.DeviceID || !isDeviceID(PeerID) ||
        !safePath(Destination)) {
        return fail(errNeedsReview);
    }
    return validateDownloadURL(URL);
}

bool downloadCancelled(const Root& root, std::string_view id, int64_t attempt) {
    const std::string kind = downloadCancelKind(attempt);
    // The marker's name carries the attempt number, so a leftover marker for attempt 1 does not
    // stop attempt 2. A lookup that fails counts as no marker.
    return root.statNoFollow(workerFile(id, downloadFile(kind))).has_value();
}

}  // namespace fenn::transfers
