// How a download client is put together; shared by the program's factory
// and the tests' one, and by nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "transfers/download/client.hpp"

namespace fenn::transfers {

struct DownloadClient::Settings {
    net::Resolver resolver;
    // Never a proxy in the program: the address rule judges the target's
    // own addresses, which a proxy would reach unjudged.
    std::optional<net::ProxyConfig> proxy;
    std::function<bool(std::string_view)> admit;
    std::optional<uint16_t> dialPort;
    std::chrono::milliseconds readSilence = std::chrono::seconds(30);  // a read that receives nothing
};

}  // namespace fenn::transfers
