// A copy job's socket at the connection service seen as a byte stream:
// each write leaves as binary messages, reads hand out the payloads of the
// binary messages that arrive, in order, their boundaries ignored. The
// far end's normal close reads as the end of the stream; a text message is
// an error. Heavy Boost headers stay in job_stream.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/websocket.hpp"

namespace fenn::net {

// The far end closed the socket normally (status 1000).
extern const ErrorIdentity errEndOfStream;
// A read or write deadline of a JobStream passed.
extern const ErrorIdentity errStreamTimeout;

// The WebSocket address of a job socket at `service`, without its path
// ("wss://host:port", or "ws://..." for a plain service on the loopback
// names "127.0.0.1", "localhost" and "::1"). The service address must be an
// "https" (or such an "http") URL with a host, without user information,
// query or fragment, whose path is empty or "/"; anything else fails.
Result<std::string> jobSocketOrigin(std::string_view service);

class JobStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // `strand` is the socket's strand: the one it was dialled from. Every
    // operation must be awaited from a coroutine running on it, one read
    // and one write at a time. Cancelling `ctx` fails pending and later
    // operations (and drops the socket).
    JobStream(std::unique_ptr<WebSocket> socket, Context ctx, boost::asio::any_io_executor strand);
    ~JobStream();
    JobStream(const JobStream&) = delete;
    JobStream& operator=(const JobStream&) = delete;

    const boost::asio::any_io_executor& executor() const;
    const Context& context() const;

    // The received bytes not yet taken; empty once everything that came
    // has been. Valid until the next fill, readSome or consume.
    std::string_view buffered() const;
    void consume(size_t n);

    // When nothing is buffered, waits for the next binary message with a
    // payload. Fails with errEndOfStream at a normal close, with
    // errStreamTimeout past the read deadline, and otherwise with the
    // socket's own error (a close frame stays findable by closeReasonOf).
    boost::asio::awaitable<Status> fill();
    // At least one byte, at most into.size(), as fill.
    boost::asio::awaitable<Result<size_t>> readSome(std::span<char> into);

    // Sends each non-empty piece as one binary message, together in as few
    // system calls as the connection allows; each must fit the far end's
    // message limit. The views must stay valid until this completes.
    boost::asio::awaitable<Status> write(std::span<const std::string_view> messages);
    boost::asio::awaitable<Status> write(std::string_view bytes);

    // A deadline stays in force until set again; the default value means
    // none. An operation still waiting when its deadline passes drops the
    // socket: the stream is unusable afterwards. Safe from any thread.
    void setReadDeadline(Deadline deadline);
    void setWriteDeadline(Deadline deadline);

    // Drops the socket at once; pending operations fail. Safe from any
    // thread, any number of times.
    void close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fenn::net
