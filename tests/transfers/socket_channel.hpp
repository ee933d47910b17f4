// A job channel over a local socket pair: the item and job-level protocol
// tested on a real byte stream without the service and TLS in between.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "transfers/wire.hpp"

namespace fenn::transfers::testing {

std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> channelPair(boost::asio::any_io_executor executor);

}  // namespace fenn::transfers::testing
