#include "remote/hints.hpp"

#include "core/encoding.hpp"
#include "net/http.hpp"
#include "remote/client.hpp"

namespace fenn::remote {

std::string hostOf(std::string_view address) {
    std::string_view rest = address;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> unresolvedNameHint(const Error& err, std::string_view address) {
    if (!is(err, net::errNameNotResolved)) return std::nullopt;
    return "The name \"" + terminalSafe(hostOf(address)) +
           "\" does not resolve: check the address, and this computer's network and DNS settings.";
}

std::optional<std::string> setupKeyHint(const Error& err) {
    const auto status = answerStatus(err);
    if (!status || (*status != 401 && *status != 403)) return std::nullopt;
    return std::string(
        "The service refused this setup key: check it, or get a new one from the connection service "
        "(fenn-service setup-key --data DIR makes one for a fenn-service).");
}

}  // namespace fenn::remote
