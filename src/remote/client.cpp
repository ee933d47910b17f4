/*
 * Sends authorized JSON requests to one connection service and reduces each answer to a Status.
 * Client::New checks the address and cuts it down to scheme, host and port; the constructor shares
 * the network options between sockets and the HTTP client. Request joins a path to that base, runs
 * the exchange under a deadline and gives a successful body to the caller's decoder. A refusing
 * status becomes an error code, which answerStatus finds again beneath any wrapping.
 */
#include "remote/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "core/context_async.hpp"
#include "core/ids.hpp"

namespace fenn::remote {
namespace {

constexpr std::string_view kEnterAddress = "Enter the connection service's HTTPS address";
constexpr std::string_view kRequiresHTTPS = "The connection service requires HTTPS";
constexpr std::string_view kInvalidPort = "Invalid connection service port";
constexpr std::string_view kInvalidKey = "Invalid setup or connection key";
constexpr std::string_view kUnreachable = "Could not reach the connection service";
constexpr std::string_view kTooLarge = "Service response is too large";

// Only ASCII letters change, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The status of an answer the service refused a request with, carried as
// the error's code so that callers can tell a refused credential from
// other failures without reading the words.
class AnswerCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "fenn-service-answer"; }
    std::string message(int status) const override { return "Connection service returned " + std::to_string(status); }
};

const std::error_category& answerCategory() {
    static const AnswerCategory category;
    return category;
}

bool isLoopbackName(std::string_view host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

}  // namespace

std::optional<int> answerStatus(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->ownCode() && e->ownCode().category() == answerCategory()) return e->ownCode().value();
    }
    return std::nullopt;
}

std::string trimSpace(std::string_view text) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    return std::string(text);
}

Client::Client(std::string service, ClientOptions options)
    : service_(std::move(service)), timeout_(options.requestTimeout), timings_(options.timings) {
    // Sockets take the same way out as the exchanges: proxy, resolver and
    // address rules of this client.
    static_cast<net::DialOptions&>(socketOptions_) = options.http;
    // These settings follow the copy of the dial options, so they belong to the sockets alone.
    socketOptions_.handshakeTimeout = timings_.handshake;
    socketOptions_.readMessageMax = kMaxAnswerBytes;
    // Control and attach sockets end by being dropped, whatever the reason:
    // the service learns of the end from the connection alone.
    socketOptions_.sendCloseFrames = false;
    // The move comes last because the socket options above are copied from the same options.http.
    http_ = std::make_unique<net::HttpClient>(std::move(options.http));
}

Result<std::shared_ptr<Client>> Client::New(std::string_view address, ClientOptions options) {
    // The parsed URL is a view into this string, which must therefore live as long as `url` is
    // used.
    const std::string trimmed = trimSpace(address);
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed) return fail(Error(std::string(kEnterAddress)));
    const auto& url = *parsed;
    const std::string_view path = url.encoded_path();
    if (url.encoded_host().empty() || url.has_userinfo() || url.has_query() || url.has_fragment() ||
        !(path.empty() || path == "/"))
        return fail(Error(std::string(kEnterAddress)));

    // The brackets go only for the loopback comparison, "[::1]" becoming "::1". The service
    // address below takes the host with its brackets, which a URL needs before a port.
    std::string hostName(url.encoded_host());
    if (hostName.size() >= 2 && hostName.front() == '[' && hostName.back() == ']')
        hostName = hostName.substr(1, hostName.size() - 2);
    const std::string scheme = lower(url.scheme());
    // Plain HTTP is accepted only for a loopback host, so a key is not sent unencrypted over a
    // network.
    if (!(scheme == "https" || (scheme == "http" && isLoopbackName(hostName))))
        return fail(Error(std::string(kRequiresHTTPS)));

    std::string service = scheme + "://" + std::string(url.encoded_host());
    if (url.has_port()) {
        // Boost.URL reads 0, 65536 and longer numbers all as port 0: check
        // the text itself.
        const std::string_view port = url.port();
        uint32_t value = 0;
        // Five digits hold every valid port and cannot overflow `value`. "65536" passes this test
        // and fails the range check; an empty port, as in "host:", fails here.
        bool ok = !port.empty() && port.size() <= 5;
        for (char c : port) {
            ok = ok && c >= '0' && c <= '9';
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!ok || value < 1 || value > 65535) return fail(Error(std::string(kInvalidPort)));
        service += ":";
        service += port;
    }
    return std::make_shared<Client>(std::move(service), std::move(options));
}

void Client::Close() { http_->closeIdle(); }

// The parameters are taken by value because the coroutine keeps using them after it suspends, when
// a caller's temporaries may be gone.
boost::asio::awaitable<Status> Client::Request(Context ctx, std::string method, std::string path, std::string key,
                                               std::optional<std::string> body, AnswerDecoder decode) {
    // The key goes into a header and the path onto the URL as they are, so both are checked before
    // anything is sent. A path may not bring a query or fragment.
    if (!isToken(key) || !path.starts_with("/v1/") || path.find_first_of("?#") != std::string::npos)
        co_return fail(Error(std::string(kInvalidKey)));
    const Context bounded = withTimeout(ctx, co_await boost::asio::this_coro::executor, timeout_);

    net::HttpRequest request;
    request.method = std::move(method);
    request.url = service_ + path;
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    auto response = co_await http_->exchange(bounded, std::move(request), kMaxAnswerBytes);
    bounded.cancel();  // releases the deadline's timer now
    // No answer arrived at all, so there is no status to carry; the transport's error is kept as
    // the cause.
    if (!response) co_return fail(Error::wrap(std::string(kUnreachable), std::move(response.error())));
    // The status is checked before the size, so a refusal with an oversized body still reports its
    // status, such as 401.
    if (response->status < 200 || response->status > 299)
        co_return fail(Error::fromCode(std::error_code(response->status, answerCategory()),
                                       "Connection service returned " + std::to_string(response->status)));
    if (response->bodyTooLarge) co_return fail(Error(std::string(kTooLarge)));
    // The decoder's own Status becomes the result. Without a decoder the body is ignored and any
    // 2xx answer is a success.
    if (decode) co_return decode(response->body);
    co_return Status();
}

}  // namespace fenn::remote
