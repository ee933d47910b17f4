// The server side's way into WebSocket: accepting an upgrade request that
// the HTTP server has read. Internal to src/net.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/connection.hpp"
#include "net/websocket.hpp"

namespace fenn::net::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the opening handshake on `stream`, whose executor must be the
// strand the awaiting coroutine runs on; the socket keeps that strand.
// Cancelling `ctx` during the handshake closes the connection.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Context ctx, std::shared_ptr<Stream> stream,
                                                                    std::shared_ptr<UpgradeRequest> request,
                                                                    size_t readMessageMax);

}  // namespace fenn::net::detail
