// The side of the WebSocket targets that drives our socket and judges the
// run: read up to kMaxReads messages, echo each, close, and compare with
// the plain reading of the same bytes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/websocket.hpp"
#include "support/frames.hpp"

namespace fenn::fuzz {

inline constexpr size_t kMaxReads = 16;

struct WebSocketRun {
    std::vector<ExpectedMessage> read;     // what the reads returned
    std::optional<Error> failure;          // the read that failed, if one did
    std::vector<ExpectedMessage> echoed;   // the echoes whose write succeeded
    std::optional<net::CloseReason> closeReason;
};

// Reads, echoes and closes `socket`; the failure of a read ends it.
boost::asio::awaitable<WebSocketRun> readAndEcho(net::WebSocket& socket);

// Holds the run to the plain reading of `frames` (sent by a server when
// `fromServer`), and `sent` (what our socket wrote) to its echoes.
void checkRun(const WebSocketRun& run, std::string_view frames, std::string_view sent, bool fromServer);

// Holds the frame codec alone to the same plain reading: `frames` fed to
// its decoder in pieces of `piece` bytes must give the messages, and the
// end, that a reader of the whole input meets.
void checkDecoder(std::string_view frames, bool fromServer, size_t piece);

}  // namespace fenn::fuzz
