// The HTTP client's answer reading: HttpClient::exchange (or, as link
// downloads use it, HttpClient::stream) asks a raw loopback server, which
// reads the request and sends the input as its answer, then ends its side.
// The first input byte picks the method, the body limit and the way of
// asking; the rest is the answer. Whatever the bytes, the exchange must
// end, a response it returns must keep to the body limit, and a streamed
// body must come in pieces of at most 64 KiB that add up to the declared
// length whenever the exchange succeeds with one.
#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http.hpp"
#include "support/harness.hpp"

namespace {

using namespace fenn;
using namespace fenn::fuzz;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::array<std::string_view, 4> kMethods = {"GET", "HEAD", "POST", "DELETE"};
constexpr std::array<size_t, 4> kBodyLimits = {0, 7, 4096, 1 << 20};

net::HttpClient& client() {
    static net::HttpClient* const made = [] {
        net::HttpClientOptions options;
        options.proxy = std::nullopt;
        // One connection per input: a pooled one would carry an earlier
        // answer's leftovers into the next input's run.
        options.maxIdlePerHost = 0;
        options.connectTimeout = 5s;
        return new net::HttpClient(options);
    }();
    return *made;
}

asio::awaitable<void> server(std::string_view answer) {
    auto [ec, socket] = co_await loopbackAcceptor().async_accept(tuple);
    if (ec) violated("accepting the client's connection", ec.message());
    const std::string head = co_await readHead(socket);
    FENN_FUZZ_CHECK(!head.empty(), "the client sent no request");
    // Keep reading (the body, then the client's close) while answering.
    (void)co_await sendAndReadToEnd(socket, answer);
}

asio::awaitable<Result<net::HttpResponse>> ask(std::string_view method, size_t bodyLimit) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = "http://127.0.0.1:" + std::to_string(loopbackAcceptor().local_endpoint().port()) + "/fuzz?x=1";
    request.headers.emplace_back("Accept", "*/*");
    if (method == "POST") request.body = "{\"fuzz\":true}";
    co_return co_await client().exchange(Context(), std::move(request), bodyLimit);
}

struct Streamed {
    std::optional<uint64_t> declared;
    uint64_t received = 0;
    bool headSeen = false;
};

asio::awaitable<Result<net::HttpResponse>> askStreaming(std::string_view method, bool skip, Streamed& seen) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = "http://127.0.0.1:" + std::to_string(loopbackAcceptor().local_endpoint().port()) + "/fuzz";
    net::HttpStreamHandler handler;
    handler.onHead = [&seen, skip](const net::HttpResponse& head, std::optional<uint64_t> length) -> Result<net::BodyAction> {
        FENN_FUZZ_CHECK(!seen.headSeen, "a second head");
        FENN_FUZZ_CHECK(head.body.empty(), head.body);
        seen.headSeen = true;
        seen.declared = length;
        return skip ? net::BodyAction::Skip : net::BodyAction::Read;
    };
    handler.onBody = [&seen, skip](std::string_view piece) -> asio::awaitable<Status> {
        FENN_FUZZ_CHECK(!skip, "a body piece after Skip");
        FENN_FUZZ_CHECK(seen.headSeen, "a body piece before the head");
        FENN_FUZZ_CHECK(piece.size() <= 65536, std::to_string(piece.size()));
        seen.received += piece.size();
        co_return Status{};
    };
    co_return co_await client().stream(Context(), std::move(request), std::move(handler));
}

asio::awaitable<Result<net::HttpResponse>> both(std::string_view answer, std::string_view method, size_t bodyLimit) {
    co_return co_await (server(answer) && ask(method, bodyLimit));
}

asio::awaitable<Result<net::HttpResponse>> bothStreaming(std::string_view answer, std::string_view method, bool skip,
                                                         Streamed& seen) {
    co_return co_await (server(answer) && askStreaming(method, skip, seen));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    const std::string_view method = kMethods[data[0] & 3];
    const size_t bodyLimit = kBodyLimits[(data[0] >> 2) & 3];
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x10) {
        const bool skip = (data[0] & 0x20) != 0;
        Streamed seen;
        auto streamed = runBounded(bothStreaming(answer, method == "POST" ? "GET" : method, skip, seen), 10s,
                                   "a streamed HTTP exchange");
        // Answers that carry no body whatever their length field says.
        const bool bodiless = streamed && (streamed->status == 204 || streamed->status == 304 ||
                                           (streamed->status >= 100 && streamed->status < 200));
        if (streamed && !skip && seen.declared && method != "HEAD" && !bodiless) {
            FENN_FUZZ_CHECK(seen.received == *seen.declared,
                            std::to_string(seen.received) + " of " + std::to_string(*seen.declared));
        }
        return 0;
    }
    auto result = runBounded(both(answer, method, bodyLimit), 10s, "an HTTP exchange");
    if (!result) return 0;
    const net::HttpResponse& response = *result;
    FENN_FUZZ_CHECK(response.body.size() <= bodyLimit, std::to_string(response.body.size()));
    FENN_FUZZ_CHECK(!response.bodyTooLarge || response.body.size() == bodyLimit, std::to_string(response.body.size()));
    FENN_FUZZ_CHECK(method != "HEAD" || response.body.empty(), response.body);
    // Only the final answer comes back, never an interim 1xx one.
    FENN_FUZZ_CHECK(response.status < 100 || response.status > 199 || response.status == 101,
                    std::to_string(response.status));
    return 0;
}
