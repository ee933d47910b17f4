// `fenn-phone ls`: the phone's side of search feeds. It asks a paired
// computer's transfer worker for the listing of one folder of the home, over
// SSH through the connection service, and prints it, or follows its changes.
#pragma once

#include <string>
#include <vector>

namespace fenn::phone {

// Runs `fenn-phone ls ARGS...`; returns the exit status (0 done, 1 a
// reported error, 2 bad usage).
int ls(const std::string& profileDir, const std::vector<std::string>& args);

}  // namespace fenn::phone
