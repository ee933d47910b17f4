// The three shared identifier shapes. Each matcher looks at the whole text:
// a trailing newline or any other extra byte does not match.
#pragma once

#include <string_view>

namespace fenn {

// UUID text in either case: 8-4-4-4-12 hexadecimal digits. Device, peer,
// session, job, item, search and download IDs.
bool isDeviceID(std::string_view text);

// 43 characters of unpadded URL-safe Base64 (32 bytes): host tokens, setup
// keys, invitation tokens and job tickets.
bool isToken(std::string_view text);

// "SHA256:" followed by 43 characters of unpadded standard Base64: SSH
// host-key fingerprints.
bool isFingerprint(std::string_view text);

}  // namespace fenn
