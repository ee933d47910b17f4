/*
 * Builds and checks both sides of the WebSocket opening handshake as HTTP messages. A client
 * passes its extra headers through checkHandshakeHeaders, sends handshakeRequest and gives the
 * answer to checkHandshakeAnswer with the same key. A server gets a status from upgradeRefusal and
 * hands it to upgradeAnswer. Both sides meet in acceptKeyFor, which derives the proof that the
 * server read this very request. A refused status travels as an error code that handshakeStatusOf
 * recovers.
 */
#include "net/websocket_handshake.hpp"

#include <span>
#include <system_error>

#include <openssl/evp.h>

#include "core/encoding.hpp"
#include "net/websocket.hpp"

namespace fenn::net {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Refused handshakes travel inside errors as codes of this category, so
// that callers find them through any wrapping.
class HandshakeCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket-handshake"; }
    std::string message(int status) const override {
        return "WebSocket handshake refused with status " + std::to_string(status);
    }
};

// Error categories are compared by address, so the throwing and the searching side must share this
// single instance.
const HandshakeCategory& handshakeCategory() {
    static const HandshakeCategory category;
    return category;
}

// Headers the handshake itself owns; a caller's copy would contradict it.
bool isHandshakeHeader(std::string_view name) {
    // The prefix has 14 characters; the size test comes first so that a shorter name is never
    // compared as a prefix.
    if (name.size() >= 14 && detail::equalsIgnoreCase(name.substr(0, 14), "Sec-WebSocket-")) return true;
    return detail::equalsIgnoreCase(name, "Host") || detail::equalsIgnoreCase(name, "Connection") ||
           detail::equalsIgnoreCase(name, "Upgrade") || detail::equalsIgnoreCase(name, "Content-Length") ||
           detail::equalsIgnoreCase(name, "Transfer-Encoding");
}

}  // namespace

std::optional<int> handshakeStatusOf(const Error& err) {
    // The search runs from the outermost error down through its causes and returns the first code
    // of this category.
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        const std::error_code code = e->ownCode();
        if (code && code.category() == handshakeCategory()) return code.value();
    }
    return std::nullopt;
}

namespace detail {

// The key's base64 text is hashed as it stands, without decoding. The 20-byte SHA-1 digest gives
// 28 base64 characters.
std::string acceptKeyFor(std::string_view key) {
    std::string input(key);
    input += kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    return base64Encode(std::span<const uint8_t>(digest, length), Base64::Std);
}

Status checkHandshakeHeaders(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!isHttpToken(name)) return fail(Error("invalid HTTP header name"));
        if (!isFieldValue(value)) return fail(Error("invalid value for HTTP header " + name));
        if (isHandshakeHeader(name)) return fail(Error("HTTP header " + name + " is set by the WebSocket handshake"));
    }
    return {};
}

http::request<http::empty_body> handshakeRequest(const Target& target, const Headers& headers, const std::string& key) {
    http::request<http::empty_body> request{http::verb::get, target.pathAndQuery, 11};
    request.set(http::field::host, target.authority);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::user_agent, "fenn");
    // Unlike set, insert keeps repeated names, so a caller may send several values for one header.
    // The names the handshake owns must already have been refused by checkHandshakeHeaders.
    for (const auto& [name, value] : headers) request.insert(name, value);
    return request;
}

Status checkHandshakeAnswer(const http::response_header<>& answer, std::string_view key, const std::string& what) {
    const int status = answer.result_int();
    // The status is judged first, since a refusal need not carry any upgrade headers. The inner
    // error holds the code and the outer one the context.
    if (status != 101) {
        return fail(Error::wrap(what + ": the server answered " + std::to_string(status),
                                Error::fromCode(std::error_code(status, handshakeCategory()),
                                                "status " + std::to_string(status))));
    }
    // Connection is a list, such as "keep-alive, Upgrade", so it is searched for the token, while
    // Upgrade must match as a whole. A missing field reads as empty and fails.
    if (!equalsIgnoreCase(answer[http::field::upgrade], "websocket") ||
        !listsToken(answer[http::field::connection], "upgrade"))
        return fail(Error(what + ": the server did not upgrade to a WebSocket"));
    // Base64 is case-sensitive, so this comparison is exact.
    if (answer[http::field::sec_websocket_accept] != acceptKeyFor(key))
        return fail(Error(what + ": the server's handshake answer does not match the request"));
    // Nothing was offered, so nothing may be taken.
    if (answer.find(http::field::sec_websocket_extensions) != answer.end() ||
        answer.find(http::field::sec_websocket_protocol) != answer.end())
        return fail(Error(what + ": the server chose an extension or subprotocol that was not offered"));
    return {};
}

int upgradeRefusal(const UpgradeRequest& request) {
    // The nonce must decode to 16 bytes, which is 24 characters of base64.
    const auto decodedKey = base64Decode(std::string(request[http::field::sec_websocket_key]), Base64::Std);
    if (request.method() != http::verb::get || request.version() != 11 ||
        !equalsIgnoreCase(request[http::field::upgrade], "websocket") ||
        !listsToken(request[http::field::connection], "upgrade") || !decodedKey || decodedKey->size() != 16)
        return 400;
    // The version comes last, so 426 means that everything else about the handshake was valid.
    if (request[http::field::sec_websocket_version] != "13") return 426;
    return 0;
}

// `refusal` is trusted as given: 0 produces a 101 without checking the request again, so it should
// come from upgradeRefusal for the same request.
http::response<http::string_body> upgradeAnswer(const UpgradeRequest& request, int refusal) {
    http::response<http::string_body> response;
    response.version(11);
    response.set(http::field::server, "fenn");
    if (refusal != 0) {
        response.result(static_cast<unsigned>(refusal));
        if (refusal == 426) response.set(http::field::sec_websocket_version, "13");
        response.set(http::field::connection, "close");
        response.body() = "Not a WebSocket handshake";
        // This derives the body's length header, so it must follow the body. A 101 has no body and
        // skips it.
        response.prepare_payload();
    } else {
        response.result(http::status::switching_protocols);
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::connection, "Upgrade");
        response.set(http::field::sec_websocket_accept, acceptKeyFor(request[http::field::sec_websocket_key]));
    }
    return response;
}

}  // namespace detail

}  // namespace fenn::net
