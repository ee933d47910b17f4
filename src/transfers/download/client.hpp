// The HTTP client every download uses: no proxy, a dialer that resolves
// the name itself and refuses it unless every address is public, redirects
// checked against the link rules, and fixed time limits, so that a stalled
// or hostile server cannot hold an attempt for long and nothing reachable
// only from inside the network is ever contacted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace fenn::transfers {

class DownloadClient {
public:
    ~DownloadClient();
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;

    // One GET of `url` with `headers`, following at most four redirects,
    // each checked by validateDownloadURL; the final answer's status and
    // headers go to `handler.onHead` and its body to `handler.onBody`.
    // A link refused inside the exchange fails with errPublicLink wrapped
    // in `Get "<url>": <text>` (for a redirect, the target as the Location
    // header wrote it); a name that does not resolve and a fifth redirect
    // fail with errDownloadFailed. Safe for concurrent use.
    boost::asio::awaitable<Result<net::HttpResponse>> get(Context ctx, std::string url, net::Headers headers,
                                                          net::HttpStreamHandler handler);

    void closeIdle();
    uint64_t connectionsOpened() const;

    struct Settings;
    explicit DownloadClient(const Settings& settings);

private:
    std::unique_ptr<net::HttpClient> http_;
};

// The client of the download service, built once and shared by its
// attempts. Its address rule is fixed: nothing outside may loosen it.
std::shared_ptr<DownloadClient> downloadClient();

}  // namespace fenn::transfers
