// For tests only: a download client whose names resolve through the test's
// resolver and whose address rule also admits loopback, so that exchanges
// can be shown against servers on this computer. Nothing in the program
// includes this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "transfers/download/client.hpp"

namespace fenn::transfers::testing {

struct DownloadClientHooks {
    net::Resolver resolver;                              // empty: the system resolver
    std::function<bool(std::string_view address)> admit;  // empty: public addresses only
    std::optional<uint16_t> dialPort;                    // where https links without a port go
    std::optional<std::chrono::milliseconds> readSilence;  // the 30 s body-read limit, scaled
    std::optional<net::ProxyConfig> proxy;                 // what a proxy would do to the address rule
};

std::shared_ptr<DownloadClient> downloadClientForTests(DownloadClientHooks hooks);

}  // namespace fenn::transfers::testing
