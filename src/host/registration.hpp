// The saved registration: this computer's Settings, kept in one file that
// only the same user account can read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "remote/records.hpp"

namespace fenn::host {

inline constexpr std::string_view kInvalidSavedConnection = "Invalid saved connection";
// Largest saved file, and largest plaintext, that is accepted.
inline constexpr size_t kMaxSavedBytes = 65536;

// The full path of "registration.bin"; creates its directory (and missing
// parents) owner-only on the way.
Result<std::string> statePath();

// Protects (true) or unprotects (false) 1 to kMaxSavedBytes bytes for the
// current user. Unprotecting a damaged blob, or one protected for another
// account, fails. An unprotected result is a secret: the caller wipes it.
Result<std::vector<uint8_t>> crypt(std::span<const uint8_t> data, bool protect);

// Writes the registration, replacing any earlier one in one step; on
// failure the earlier one is untouched.
Status save(const remote::Settings& settings);

// The saved registration; empty with no error when none is saved. The
// fields are not validated here.
Result<std::optional<remote::Settings>> load();

// Deletes the registration; a missing file counts as success.
Status removeLocal();

}  // namespace fenn::host
