// `fenn-phone get`: the phone's side of link downloads. It hands a paired
// computer's transfer worker an HTTPS link and a destination in its home,
// over SSH through the connection service, and follows the download's
// receipt until it ends.
#pragma once

#include <string>
#include <vector>

namespace fenn::phone {

// Runs `fenn-phone get ARGS...`; returns the exit status (0 a download that
// completed or a request that was delivered, 1 a reported error or a
// download that did not complete, 2 bad usage).
int get(const std::string& profileDir, const std::vector<std::string>& args);

}  // namespace fenn::phone
