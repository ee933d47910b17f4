// `fenn-phone copy`: the phone's side of copy jobs between two paired
// computers, over SSH through the connection service. A copy is planned
// into jobs and followed as one; `fenn-phone copies` lists the copies the
// profile knows.
#pragma once

#include <string>
#include <vector>

namespace fenn::phone {

// Runs `fenn-phone copy ARGS...`; returns the exit status (0 done, 1 a
// reported error or a copy that did not complete, 2 bad usage).
int copy(const std::string& profileDir, const std::vector<std::string>& args);

// Runs `fenn-phone copies ARGS...`.
int copies(const std::string& profileDir, const std::vector<std::string>& args);

}  // namespace fenn::phone
