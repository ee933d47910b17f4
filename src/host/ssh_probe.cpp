/*
 * Goes through key-scan output line by line, splits each line at white space and returns the
 * SHA-256 fingerprint of the first Ed25519 key whose base64 decodes.
 */
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "core/encoding.hpp"
#include "host/ssh_probe.hpp"

namespace fenn::host {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        // Trailing blanks leave start at the end of the line, so no empty field is added.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

// The port serves only the error text; lines are not matched against it.
Result<std::string> fingerprintFromScan(std::string_view output, uint16_t port) {
    while (!output.empty()) {
        const size_t nl = output.find('\n');
        const std::string_view line = output.substr(0, nl);
        // A last line without a newline consumes all that is left, which ends the loop.
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);

        const auto f = fields(line);
        if (f.size() != 3 || f[1] != "ssh-ed25519") continue;
        const auto blob = base64Decode(f[2], Base64::Std);
        if (!blob) continue;
        std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
        SHA256(blob->data(), blob->size(), digest.data());
        return "SHA256:" + base64Encode(digest, Base64::StdRaw);
    }
    return fail(Error("No Ed25519 SSH host key found on port " + std::to_string(port)));
}

}  // namespace fenn::host
