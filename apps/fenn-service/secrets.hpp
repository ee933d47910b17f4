// Credentials and identifiers the service hands out: tokens are 32 random
// bytes in unpadded URL-safe Base64 and are kept only as SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn::service {

// A new random token (43 characters of the token pattern).
Result<std::string> newToken();
// A new random (version 4) UUID in lower case.
Result<std::string> newID();
// A new job ID (a version 7 UUID in lower case): the creation time in
// milliseconds, then random bits, and always above every ID this process
// gave out before. Workers take due jobs in ascending ID order, so a phone
// that writes a copy's jobs in the order it asked for them has them run
// in that order, and earlier copies before later ones.
Result<std::string> newJobID();
// The raw 32-byte SHA-256 digest: what the store keeps of a credential.
std::string digest(std::string_view secret);
// Compares without an early exit on the first difference.
bool sameDigest(std::string_view a, std::string_view b);
// ASCII lower case: IDs arrive in either case and are kept in lower case.
std::string lower(std::string_view text);

}  // namespace fenn::service
