// How a paired phone is described to the user.
#pragma once

#include <string>

#include "remote/records.hpp"

namespace fenn::app {

// "Mar 7, 2025 09:05" in the local time zone.
std::string formatLocalTime(int64_t unixMillis);

// A line of the phone list: "Name · A1B2C3D4 · Paired Mar 7, 09:05" (the
// first 8 characters of the pairing ID in upper case; no "Paired" part
// without a pairing time).
std::string phoneLine(const remote::Peer& peer);

// The phone's details: name, pairing ID, platform and version when known,
// pairing and last-connection times when known, and the connection line
// ("Access paused" while access is paused).
std::string phoneDetails(const remote::Peer& peer, bool running);

}  // namespace fenn::app
