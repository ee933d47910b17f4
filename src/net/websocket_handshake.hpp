// The WebSocket opening handshake as HTTP messages: the client's request
// and its check of the answer, the server's check of a request and its
// answer. No I/O: the stream in websocket.cpp sends and reads them.
// Internal to src/net.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace fenn::net::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A handshake answer longer than this is not one.
inline constexpr size_t kMaxHandshakeBytes = 16 * 1024;

// The Sec-WebSocket-Accept value that answers `key`.
std::string acceptKeyFor(std::string_view key);

// Refuses extra request headers that are not valid, or that the handshake
// sets itself (Host, Connection, Upgrade, Sec-WebSocket-*, body framing).
Status checkHandshakeHeaders(const Headers& headers);

// The client's upgrade request to `target`, with `key` (a base64 nonce)
// and the caller's checked `headers`.
boost::beast::http::request<boost::beast::http::empty_body> handshakeRequest(const Target& target,
                                                                             const Headers& headers,
                                                                             const std::string& key);

// Accepts the server's answer to the request made with `key`. A status
// other than 101 is an error that handshakeStatusOf finds; `what` starts
// every error text.
Status checkHandshakeAnswer(const boost::beast::http::response_header<>& answer, std::string_view key,
                            const std::string& what);

// 0 for a valid upgrade request; else the status that refuses it: 426 for
// another protocol version, 400 for anything else.
int upgradeRefusal(const UpgradeRequest& request);

// The server's answer to `request`: 101 with its accept value, or the
// refusal with a short body.
boost::beast::http::response<boost::beast::http::string_body> upgradeAnswer(const UpgradeRequest& request,
                                                                           int refusal);

}  // namespace fenn::net::detail
