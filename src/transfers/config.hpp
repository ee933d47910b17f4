// The transfer worker's configuration.
#pragma once

#include <string>

namespace fenn::transfers {

struct Config {
    std::string Service;    // the connection service's address
    std::string DeviceID;   // this computer's device ID
    std::string HostToken;  // this computer's credential at the service
    std::string Home;       // the home directory to serve; empty: the user's own
};

}  // namespace fenn::transfers
