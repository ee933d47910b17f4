// Who and where this program runs, as the set-up fields first show it.
#pragma once

#include <string>

namespace fenn::host {

// The computer's host name; empty when the system does not say.
std::string hostName();

// The account running this program in the platform's usual form: the
// login name on Linux, DOMAIN\user on Windows. Empty when it cannot be
// determined.
std::string accountName();

}  // namespace fenn::host
