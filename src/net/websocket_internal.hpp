// The server side's way into WebSocket: accepting an upgrade request that
// the HTTP server has read. Internal to src/net.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/connection.hpp"
#include "net/websocket.hpp"
#include "net/websocket_handshake.hpp"

namespace fenn::net::detail {

// Completes the opening handshake on `stream`, whose executor must be the
// strand the awaiting coroutine runs on; the socket keeps that strand. A
// request that is not a valid handshake is answered 400 (426 for another
// protocol version) and fails. `early` holds bytes that came after the
// request. Cancelling `ctx` during the handshake closes the connection.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Context ctx, std::shared_ptr<Stream> stream,
                                                                    std::shared_ptr<UpgradeRequest> request,
                                                                    size_t readMessageMax, std::string early);

}  // namespace fenn::net::detail
