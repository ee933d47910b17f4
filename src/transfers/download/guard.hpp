// Link downloads: the request the phone writes, its file names, and the
// guard that keeps every fetch on the public internet. A link comes from
// afar while the computer sits inside a private network, so no link, no
// redirect and no name resolution may lead a download to a private,
// loopback or otherwise special address, and no link may carry a login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/config.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

// Each is one value, recognised with `is` through any wrapping.
extern const ErrorIdentity errPublicLink;
extern const ErrorIdentity errDownloadFailed;
extern const ErrorIdentity errWebpage;

inline constexpr size_t kMaxDownloadURLBytes = 8192;
inline constexpr int64_t kDownloadRequestLimit = 16 * 1024;
inline constexpr int64_t kDownloadRecordLimit = 64 * 1024;  // state and receipt files

// A download request, ID ".download.json" in the worker directory.
struct DownloadJob {
    int64_t Version = 0;
    std::string ID;
    std::string DeviceID;
    std::string PeerID;
    std::string URL;
    // The file to create, relative to the home; its folder must exist.
    std::string Destination;

    // None for a request that may be downloaded; errNeedsReview for a bad
    // version, identifier, device or destination, errPublicLink for a link
    // the guard refuses. Reads nothing from disk.
    Status validate(const Config& config) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&DownloadJob::Version>("version"),
                          json::field<&DownloadJob::ID>("id"),
                          json::field<&DownloadJob::DeviceID>("deviceID"),
                          json::field<&DownloadJob::PeerID>("peerID"),
                          json::field<&DownloadJob::URL>("url"),
                          json::field<&DownloadJob::Destination>("destination")};
    }
};

// ".download" followed by `kind` (".json", ".state.json", ".receipt.json",
// ".retry" or a cancel marker's kind).
std::string downloadFile(std::string_view kind);
// The cancel marker's kind for `attempt`: ".cancel.<attempt>".
std::string downloadCancelKind(int64_t attempt);

// None, or errPublicLink: an https link of at most 8,192 bytes with a host,
// no user information (not even an empty one), no fragment, no port but
// 443, and a public address where the host is an address literal. A host
// name passes here; its addresses are judged when connecting.
Status validateDownloadURL(std::string_view url);

// Whether a download may connect to `address`. An IPv4 address mapped into
// IPv6 is judged as the IPv4 address; an IPv6 address with a zone is never
// public.
bool publicDownloadIP(const boost::asio::ip::address& address);
// The same for an address's text (an IPv6 one may carry "%zone"); false
// for text that is not an address.
bool publicDownloadIP(std::string_view address);

// Whether the phone has asked to cancel attempt `attempt` of download `id`:
// its marker exists (a link counts; it is not followed).
bool downloadCancelled(const Root& root, std::string_view id, int64_t attempt);

}  // namespace fenn::transfers
