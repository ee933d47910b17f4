// Learns an SSH server's host key through a session socket: the client side
// of the SSH transport layer up to the server's key-exchange reply
// (curve25519-sha256 with an Ed25519 host key), with the server's signature
// over the exchange checked, so the key is one the server holds.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/websocket.hpp"

namespace fenn::phone {

struct HostKey {
    std::string blob;         // the public key in SSH wire format
    std::string fingerprint;  // "SHA256:" + unpadded Base64 of its SHA-256
};

boost::asio::awaitable<Result<HostKey>> scanHostKey(Context ctx, net::WebSocket* socket);

}  // namespace fenn::phone
