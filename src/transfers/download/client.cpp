#include "transfers/download/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/context_async.hpp"
#include "net/link.hpp"
#include "transfers/download/client_settings.hpp"
#include "transfers/download/guard.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kResolveLimit = 10s;
constexpr auto kConnectLimit = 10s;
constexpr auto kHandshakeLimit = 10s;
constexpr auto kResponseHeaderLimit = 15s;
constexpr size_t kMaxResponseHeaderBytes = 1024 * 1024;
// One allowance for a whole get(), redirects and body included; the limits above bound single
// phases.
constexpr auto kRequestLimit = 24h;
// Requests one exchange may make: the first and four redirects.
constexpr int kMaxRequests = 5;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How a refusal reads to the phone: the request, then why.
Error refusal(std::string_view url, const ErrorIdentity& why) {
    std::string text = "Get \"";
    text += url;
    text += "\": ";
    text += why.text;
    return Error::wrap(std::move(text), Error(why));
}

// Every lookup of a download goes through here: a name without addresses
// is a failed download, whatever the resolver says.
asio::awaitable<Result<std::vector<std::string>>> lookUp(net::Resolver base, std::string host) {
    // The resolver's own text stays as the message, but the error's identity becomes
    // errDownloadFailed, which is what callers test for.
    auto found = co_await base(host);
    if (!found) co_return fail(Error::wrap(found.error().text(), Error(errDownloadFailed)));
    if (found->empty()) co_return fail(Error(errDownloadFailed));
    co_return std::move(*found);
}

// lookUp takes both arguments by value, so the coroutine holds its own resolver and host and does
// not depend on this closure staying alive.
net::Resolver tagFailures(net::Resolver base) {
    return [base = std::move(base)](std::string host) { return lookUp(base, std::move(host)); };
}

}  // namespace


DownloadClient::DownloadClient(const Settings& settings) {
    net::HttpClientOptions options;
    options.proxy = settings.proxy;
    options.resolver = tagFailures(settings.resolver ? settings.resolver : net::systemResolver());
    options.targetAddresses.filter = [admit = settings.admit](const std::string& address) -> Status {
        if (admit(address)) return {};
        return fail(errPublicLink);
    };
    // A name that answers with one private address among public ones could
    // be pointed at the private one for the connection: refused whole.
    options.targetAddresses.refuseNameOnAnyFiltered = true;
    options.resolveTimeout = kResolveLimit;
    options.connectTimeout = kConnectLimit;
    options.tlsHandshakeTimeout = kHandshakeLimit;
    options.responseHeaderTimeout = kResponseHeaderLimit;
    options.maxHeaderBytes = kMaxResponseHeaderBytes;
    options.bodyReadTimeout = settings.readSilence;
    options.dialPortOverride = settings.dialPort;
    http_ = std::make_unique<net::HttpClient>(std::move(options));
}

DownloadClient::~DownloadClient() = default;

void DownloadClient::closeIdle() { http_->closeIdle(); }

uint64_t DownloadClient::connectionsOpened() const { return http_->connectionsOpened(); }

asio::awaitable<Result<net::HttpResponse>> DownloadClient::get(Context ctx, std::string url, net::Headers headers,
                                                               net::HttpStreamHandler handler) {
    auto executor = co_await asio::this_coro::executor;
    const Context limited = withTimeout(ctx, executor, kRequestLimit);
    std::string current = std::move(url);
    for (int requests = 1;; ++requests) {
        std::optional<std::string> location;
        net::HttpStreamHandler step;
        // The lambda refers to location and handler in this coroutine's frame, which stays in
        // place while the stream is awaited. A redirect status without a Location header is not
        // followed: it reaches the caller's handler like any final answer.
        step.onHead = [&](const net::HttpResponse& head, std::optional<uint64_t> length) -> Result<net::BodyAction> {
            if (isRedirect(head.status)) {
                if (auto target = head.header("Location")) {
                    location = std::move(*target);
                    return net::BodyAction::Skip;
                }
            }
            return handler.onHead(head, length);
        };
        // Copied, not moved, because each further request needs the handler again.
        step.onBody = handler.onBody;
        net::HttpRequest request{"GET", current, headers, std::nullopt};
        auto answer = co_await http_->stream(limited, std::move(request), std::move(step));
        if (!answer) {
            // The address rule reports only the bare identity; the URL of the request that failed
            // is added here, which after a redirect is no longer the one the caller passed.
            if (is(answer.error(), errPublicLink)) co_return fail(refusal(current, errPublicLink));
            co_return fail(std::move(answer.error()));
        }
        if (!location) co_return std::move(*answer);

        // With the limit at 5, redirects in answers 1 to 4 are followed; one in answer 5 ends here
        // without a sixth request.
        if (requests >= kMaxRequests) {
            co_return fail(Error::wrap("Get \"" + *location + "\": stopped after 4 redirects", Error(errDownloadFailed)));
        }
        auto next = net::resolveLink(current, *location);
        if (!next) {
            co_return fail(Error::wrap("Get \"" + *location + "\": invalid redirect target", Error(errDownloadFailed)));
        }
        // The check runs on the resolved absolute link, since a Location may be relative to the
        // current URL.
        if (!validateDownloadURL(*next)) co_return fail(refusal(*location, errPublicLink));
        current = std::move(*next);
    }
}

std::shared_ptr<DownloadClient> downloadClient() {
    DownloadClient::Settings settings;
    settings.admit = [](std::string_view address) { return publicDownloadIP(address); };
    return std::make_shared<DownloadClient>(settings);
}

}  // namespace fenn::transfers
