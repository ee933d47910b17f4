// The next step to suggest below an error on the command line. The error's
// own text stays as it is and comes first; a hint is a second line that
// only the command-line programs print (the window shows the error alone).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn::remote {

// For a name that did not resolve while reaching `address` (a URL or a
// bare host name).
std::optional<std::string> unresolvedNameHint(const Error& err, std::string_view address);

// For a registration the service refused (401 or 403): the setup key.
std::optional<std::string> setupKeyHint(const Error& err);

// The host of a URL ("https://user@host:443/x" gives "host"), or the text
// itself when it is no URL.
std::string hostOf(std::string_view address);

}  // namespace fenn::remote
