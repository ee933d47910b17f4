// The handle on the connection service: its normalised address and a
// private HTTP client, and one authenticated JSON exchange, `Request`, on
// which registration, invitations and phone management are built.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "remote/records.hpp"

namespace fenn::remote {

inline constexpr size_t kMaxAnswerBytes = 65536;

struct ClientOptions {
    net::HttpClientOptions http;
    // Bounds a whole exchange, reading the answer included.
    std::chrono::milliseconds requestTimeout{15000};
};

// Decodes an answer body into the caller's record.
using AnswerDecoder = std::function<Status(std::string_view body)>;

class Client {
public:
    // Validates and normalises `address`; no network activity.
    static Result<std::shared_ptr<Client>> New(std::string_view address, ClientOptions options = {});

    // Closes idle pooled connections; exchanges in flight go on.
    void Close();

    // Scheme, "://", host and port as typed; no path, no trailing slash.
    const std::string& service() const { return service_; }

    // One JSON exchange: `path` under "/v1/", `key` the bearer credential,
    // `body` the JSON text to send (if any), `decode` run on a 2xx answer.
    boost::asio::awaitable<Status> Request(Context ctx, std::string method, std::string path, std::string key,
                                           std::optional<std::string> body, AnswerDecoder decode);

    template <class T>
    static AnswerDecoder into(T& result) {
        return [&result](std::string_view body) { return json::decode(body, result); };
    }

    // --- registration, invitations and phones (the operations the window
    // and the command line run) ---
    boost::asio::awaitable<Result<Settings>> Enroll(Context ctx, std::string key, Settings settings);
    boost::asio::awaitable<Result<Invitation>> Invite(Context ctx, Settings settings);
    boost::asio::awaitable<Result<std::vector<Peer>>> Peers(Context ctx, Settings settings);
    boost::asio::awaitable<Status> Revoke(Context ctx, std::string peerID, Settings settings);
    boost::asio::awaitable<Status> Remove(Context ctx, Settings settings);

    net::HttpClient& http() { return *http_; }

    Client(std::string service, ClientOptions options);

private:
    std::string service_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<net::HttpClient> http_;
};

// The pairing text for an invitation, "fenn://pair#" and the unpadded
// URL-safe Base64 of its JSON; refused when the invitation is malformed or
// outside its lifetime at `nowMillis`.
Result<std::string> Code(const Invitation& invitation, int64_t nowMillis);
Result<std::string> Code(const Invitation& invitation);

// An invitation is usable while it expires after now and at most ten
// minutes ahead.
inline constexpr int64_t kInvitationLifetimeMillis = 600000;

// Trims ASCII white space from both ends.
std::string trimSpace(std::string_view text);

}  // namespace fenn::remote
