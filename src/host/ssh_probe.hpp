// The SSH host-key probe: asks the local OpenSSH server, through the
// system's key-scan tool, for its Ed25519 host key and returns the key's
// SHA-256 fingerprint as OpenSSH prints it ("SHA256:" + 43 characters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn::host {

inline constexpr std::string_view kOpenSSHSetup =
    "Enable OpenSSH Server in Windows Optional Features, start the OpenSSH SSH Server service, then retry";

// Probes 127.0.0.1:`port` with the platform's key-scan tool. Blocks for at
// most about 8 seconds; cannot be cancelled.
Result<std::string> fingerprint(uint16_t port);
// The same with the tool named by path.
Result<std::string> fingerprint(const std::string& toolPath, uint16_t port);

// The fingerprint of the first usable "host ssh-ed25519 BLOB" line of the
// tool's output; "No Ed25519 SSH host key found on port N" when none is.
Result<std::string> fingerprintFromScan(std::string_view output, uint16_t port);

}  // namespace fenn::host
