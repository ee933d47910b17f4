// Internal to the job channel: TLS over a job socket's byte stream.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/job_stream.hpp"
#include "transfers/wire.hpp"

namespace fenn::transfers::detail {

// Runs the job's TLS handshake over `stream` (as the client when `client`
// is set) and returns the channel on top of it, which owns the stream.
// Cancelling `limit` ends the handshake (and drops the stream). Must be
// awaited from stream->executor(); the channel's own operations may be
// awaited from anywhere.
boost::asio::awaitable<Result<std::unique_ptr<Channel>>> startTLS(std::unique_ptr<net::JobStream> stream,
                                                                  std::shared_ptr<const JobTLS> tls, bool client,
                                                                  Context limit);

}  // namespace fenn::transfers::detail
