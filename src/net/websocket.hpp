// A WebSocket over the same connections as the HTTP client (proxy, TLS with
// the system's roots), for the control, attach and job sockets, and the
// server side of one that fenn-service and the test servers accept.
//
// Every operation may be called from any thread: the socket's work runs on
// a strand (the dialling coroutine's own strand when it dials from one, so
// a relay can keep both of its sockets on one strand; otherwise a strand of
// its own). One read and one write (a message, a ping or a
// closing handshake) may be in flight at the same time; further calls of
// the same kind wait their turn. Cancelling the context of a pending
// operation closes the socket: after that only errors come back. Heavy
// Boost headers stay in websocket.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "net/websocket_frame.hpp"  // CloseReason

namespace fenn::net {

// The limit every message from the connection service or a peer keeps to.
inline constexpr size_t kMaxMessageBytes = 65536;

// The way out (DialOptions), then the socket's own settings.
struct WebSocketOptions : DialOptions {
    // Bounds the whole dial: name resolution, connecting, proxy tunnel,
    // TLS and the opening handshake. Reads and writes have no limit of
    // their own; bound them with the context.
    std::chrono::milliseconds handshakeTimeout{10000};
    // A longer incoming message fails the read that meets it (close 1009).
    size_t readMessageMax = kMaxMessageBytes;
    // False: a failed read drops the connection without sending a close
    // frame, and a close frame from the far end is not answered, for peers
    // whose protocol says the socket is dropped, never closed.
    bool sendCloseFrames = true;
};

struct WebSocketMessage {
    bool binary = false;
    std::string payload;
};

// The close frame the far end sent, when `err` (or anything it wraps) is a
// read that ended with one. Callers that must tell one closing reason from
// another (an exhausted relay allowance) look here, through any wrapping.
std::optional<CloseReason> closeReasonOf(const Error& err);

// The HTTP status with which a server refused the opening handshake, when
// `err` (or anything it wraps) is such a refusal.
std::optional<int> handshakeStatusOf(const Error& err);

class WebSocket {
public:
    // Opens a WebSocket to a "ws://" or "wss://" URL with extra request
    // headers (not Host, Connection, Upgrade or Sec-WebSocket-*). No
    // subprotocol and no compression are asked for. `ctx` cancels the dial
    // only; the socket lives on until it is closed.
    static boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> dial(Context ctx, std::string url,
                                                                          Headers headers,
                                                                          WebSocketOptions options = {});

    // Closes abruptly (see closeAbruptly) if still open.
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The next whole message. A close frame from the far end fails the
    // read; its code and reason are in closeReasonOf(error) and
    // closeReason(). Pongs for ping() are noticed only while a read is
    // pending, so a socket that is pinged must also be read.
    boost::asio::awaitable<Result<WebSocketMessage>> readMessage(Context ctx);

    // As readMessage, into `message` (which must outlive the call), reusing
    // its payload's storage: a relay that reads message after message into
    // one WebSocketMessage allocates nothing and copies nothing beyond the
    // read itself. On failure the payload is empty.
    boost::asio::awaitable<Status> readMessageInto(Context ctx, WebSocketMessage& message);

    // For relays: the next message into messages[0] as readMessageInto
    // does, then, without waiting, as many of the binary messages that
    // have already arrived behind it as there is room for, so that they
    // can be passed on with one write. Returns how many were read (at
    // least one). `messages` must outlive the call.
    boost::asio::awaitable<Result<size_t>> readMessagesInto(Context ctx, std::span<WebSocketMessage> messages);

    // Sends one message as a single frame. `data` must stay valid until
    // the returned awaitable completes.
    boost::asio::awaitable<Status> write(Context ctx, bool binary, std::string_view data);

    // Sends several messages, each as a single frame, with as few system
    // calls as the connection allows. The views and their bytes must stay
    // valid until the returned awaitable completes.
    boost::asio::awaitable<Status> write(Context ctx, bool binary, std::span<const std::string_view> messages);

    // Sends a ping and waits for its pong (which a pending read delivers).
    boost::asio::awaitable<Status> ping(Context ctx);

    // The closing handshake: sends a close frame with `code` and `reason`
    // (at most 123 bytes) and waits for the far end's, then closes the
    // connection. Bound it with the context: a far end that never answers
    // would otherwise hold it.
    boost::asio::awaitable<Status> close(Context ctx, uint16_t code, std::string reason);

    // Drops the connection at once, without a closing handshake. Pending
    // operations fail. Safe from any thread, any number of times.
    void closeAbruptly();

    // The far end's close frame, once a read has met one.
    std::optional<CloseReason> closeReason() const;

    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace fenn::net
