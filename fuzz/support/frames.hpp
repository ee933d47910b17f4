// A second, deliberately plain reading of RFC 6455 framing, as the oracle
// the WebSocket targets hold our frame layer to: what messages a reader
// must deliver from a byte sequence, and how the reading must end. Written
// for clarity, not speed: a whole input at a time, no partial state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenn::fuzz {

struct ExpectedMessage {
    bool binary = false;
    std::string payload;
    bool operator==(const ExpectedMessage&) const = default;
};

struct ExpectedClose {
    uint16_t code = 0;
    std::string reason;
};

struct ExpectedReading {
    // What successive reads return, at most `maxMessages` of them.
    std::vector<ExpectedMessage> messages;
    // Set when the reading ends at a valid close frame from the far end;
    // `close` then holds its code and reason when it carried any.
    bool closedByPeer = false;
    std::optional<ExpectedClose> close;
};

// How a reader that takes frames from a server (`fromServer`: unmasked
// only) or from a client (masked only) must read `bytes`, followed by the
// end of the connection. Messages longer than `maxMessageBytes` and any
// broken rule end the reading with an error.
ExpectedReading expectedReading(std::string_view bytes, bool fromServer, size_t maxMessageBytes,
                                size_t maxMessages);

}  // namespace fenn::fuzz
