// The SSH host-key probe: asks the local OpenSSH server, through the
// system's key-scan tool, for its Ed25519 host key and returns the key's
// SHA-256 fingerprint as OpenSSH prints it ("SHA256:" + 43 characters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn::host {

// What the user is told when the key-scan tool is missing, fails or times
// out: how to get an SSH server running, in the words of each platform's
// own tools. Each platform's probe returns its own text; both live here so
// the siblings keep them side by side.
inline constexpr std::string_view kOpenSSHSetupWindows =
    "Enable OpenSSH Server in Windows Optional Features, start the OpenSSH SSH Server service, then retry";
inline constexpr std::string_view kOpenSSHSetupLinux =
    "Install and start the OpenSSH server with your distribution's tools (on Debian: sudo apt install "
    "openssh-server and sudo systemctl enable --now ssh), then retry";

// Probes 127.0.0.1:`port` with the platform's key-scan tool. Blocks for at
// most about 8 seconds; cannot be cancelled.
Result<std::string> fingerprint(uint16_t port);
// The same with the tool named by path.
Result<std::string> fingerprint(const std::string& toolPath, uint16_t port);

// The fingerprint of the first usable "host ssh-ed25519 BLOB" line of the
// tool's output; "No Ed25519 SSH host key found on port N" when none is.
Result<std::string> fingerprintFromScan(std::string_view output, uint16_t port);

}  // namespace fenn::host
