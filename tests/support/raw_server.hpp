// A loopback server that answers every request with bytes written as
// given: framing no good server sends (endless chunk extensions, giant
// trailers), so that clients can be shown to stay bounded against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace fenn::test {

struct RawAnswer {
    std::string head;         // written first, as is
    char fill = 'x';          // then this byte
    uint64_t fillBytes = 0;   // this many times, produced while writing
    std::string tail;         // then this, and the connection is closed
};

class RawHttpServer {
public:
    // Reads each request's header (the body is not read) and answers it.
    static Result<std::unique_ptr<RawHttpServer>> start(RawAnswer answer);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    uint16_t port() const;
    std::string url(const std::string& path = "/") const;
    // Bytes the client took before it closed the connection (or all).
    uint64_t bytesWritten() const;

    struct State;

private:
    explicit RawHttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The client side of raw exchanges: a blocking connection to 127.0.0.1:port
// from the loopback address `from` (so that tests can be several clients),
// whose reads give up after 5 s of silence.
boost::asio::ip::tcp::socket connectFrom(boost::asio::io_context& io, const char* from, uint16_t port);
// Everything the peer sends until it closes (or 5 s of silence).
std::string readToEnd(boost::asio::ip::tcp::socket& socket);

}  // namespace fenn::test
