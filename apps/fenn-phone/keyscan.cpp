/*
 * Learns a server's Ed25519 host key by running the start of an SSH key exchange over a WebSocket,
 * as far as the server's signed reply. `scanHostKey` sends a version line and an offer, reads the
 * server's, trades X25519 values and verifies the signature over the exchange hash. `Input` cuts
 * the incoming messages into lines and packets and `Fields` splits their payloads, while the `put`
 * functions and `framePacket` build what is sent. Both versions and both offers are kept byte for
 * byte, because they go into that hash. The key is not compared with any known one here.
 */
#include "keyscan.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace fenn::phone {
namespace {

constexpr uint8_t kMsgDisconnect = 1;
constexpr uint8_t kMsgIgnore = 2;
constexpr uint8_t kMsgDebug = 4;
constexpr uint8_t kMsgKexInit = 20;
constexpr uint8_t kMsgKexEcdhInit = 30;
constexpr uint8_t kMsgKexEcdhReply = 31;
// Larger than any packet this exchange may bring.
constexpr uint32_t kMaxPacket = 35000;
// Counts a trailing CR but not the LF: a line of 255 such bytes passes and the next byte fails it.
constexpr size_t kMaxLine = 255;
constexpr int kMaxBannerLines = 64;
// Sent with CR LF but hashed without, so both uses must take it from here.
constexpr std::string_view kVersion = "SSH-2.0-FennPhone_1.0";

Error protocol(const std::string& what) { return Error("SSH key exchange: " + what); }

// Most significant byte first, as SSH writes its numbers: 44 becomes 00 00 00 2c.
void putU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void putString(std::string& out, std::string_view s) {
    putU32(out, static_cast<uint32_t>(s.size()));
    out += s;
}
// An SSH mpint of an unsigned big-endian number.
void putMpint(std::string& out, std::string_view bytes) {
    size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    std::string value(bytes.substr(start));
    if (!value.empty() && (static_cast<uint8_t>(value[0]) & 0x80) != 0) value.insert(value.begin(), '\0');
    putString(out, value);
}

// Reads the fields of a payload in order; any overrun marks it bad.
class Fields {
public:
    explicit Fields(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    uint8_t byte() {
        if (data_.empty()) return bad(), 0;
        const auto b = static_cast<uint8_t>(data_[0]);
        data_.remove_prefix(1);
        return b;
    }
    uint32_t u32() {
        if (data_.size() < 4) return bad(), 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
        data_.remove_prefix(4);
        return v;
    }
    std::string_view string() {
        const uint32_t n = u32();
        // The length comes from the other side, so it is compared with what is left before
        // anything is cut. A failed `u32` also ends here, with an empty view.
        if (!ok_ || data_.size() < n) return bad(), std::string_view();
        auto s = data_.substr(0, n);
        data_.remove_prefix(n);
        return s;
    }

private:
    void bad() { ok_ = false; }
    std::string_view data_;
    bool ok_ = true;
};

// Compares whole names between commas, so a name that is only a prefix of an entry does not match.
// For "a,bc" it tests "a" and then "bc"; the last entry ends at the end of the list, after which
// `start` lies beyond it and the loop stops.
bool listHas(std::string_view list, std::string_view name) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        if (list.substr(start, end - start) == name) return true;
        start = end + 1;
    }
    return false;
}

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(out), n);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The server's bytes, from the binary messages of the session socket.
class Input {
public:
    Input(Context ctx, net::WebSocket* socket) : ctx_(std::move(ctx)), socket_(socket) {}

    boost::asio::awaitable<Status> fill(size_t want) {
        while (buffer_.size() - offset_ < want) {
            auto message = co_await socket_->readMessage(ctx_);
            if (!message) co_return fail(Error::wrap("SSH key exchange: the connection ended", message.error()));
            if (!message->binary) co_return fail(protocol("unexpected text message"));
            // Drops the bytes already taken before adding more, so the buffer does not grow with
            // the whole exchange.
            buffer_.erase(0, offset_);
            offset_ = 0;
            buffer_ += message->payload;
        }
        co_return Status();
    }

    // Returns a copy, since the next `fill` may move the buffer's contents.
    boost::asio::awaitable<Result<std::string>> take(size_t n) {
        if (auto ok = co_await fill(n); !ok) co_return fail(ok.error());
        std::string out = buffer_.substr(offset_, n);
        offset_ += n;
        co_return out;
    }

    // One line without its CR LF; bounded.
    boost::asio::awaitable<Result<std::string>> line() {
        std::string out;
        for (;;) {
            auto c = co_await take(1);
            if (!c) co_return fail(c.error());
            if ((*c)[0] == '\n') break;
            out += *c;
            if (out.size() > kMaxLine) co_return fail(protocol("the server's greeting is too long"));
        }
        if (!out.empty() && out.back() == '\r') out.pop_back();
        co_return out;
    }

    // One unencrypted packet's payload.
    boost::asio::awaitable<Result<std::string>> packet() {
        auto head = co_await take(4);
        if (!head) co_return fail(head.error());
        Fields f(*head);
        // The length covers the padding count, the payload and the padding, but not its own four
        // bytes. The least it can be is 5: one count byte and four of padding. The upper bound is
        // checked before `take` starts to collect the body.
        const uint32_t length = f.u32();
        if (length < 5 || length > kMaxPacket) co_return fail(protocol("bad packet length"));
        auto body = co_await take(length);
        if (!body) co_return fail(body.error());
        const auto padding = static_cast<uint8_t>((*body)[0]);
        // Keeps the subtraction below from wrapping. Length 44 with padding 6 leaves a payload of
        // 37 bytes; length 5 with padding 4 leaves none, which is why callers test for an empty
        // payload before reading its type.
        if (padding < 4 || padding + 1u > length) co_return fail(protocol("bad packet padding"));
        co_return body->substr(1, length - padding - 1);
    }

private:
    Context ctx_;
    net::WebSocket* socket_;
    std::string buffer_;
    size_t offset_ = 0;
};

std::string framePacket(std::string_view payload) {
    // Padding to a multiple of 8, at least 4 bytes.
    size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4) padding += 8;
    std::string out;
    putU32(out, static_cast<uint32_t>(1 + payload.size() + padding));
    out += static_cast<char>(padding);
    out += payload;
    out.append(padding, '\0');
    return out;
}

// Returns the bare payload, not a packet, because the exchange hash needs it in that form.
Result<std::string> clientKexInit() {
    std::string p;
    p += static_cast<char>(kMsgKexInit);
    std::array<unsigned char, 16> cookie{};
    // The cookie is random for each scan, so the hash the server signs differs from one run to the
    // next.
    if (auto drawn = randomBytes(cookie.data(), cookie.size()); !drawn) return fail(std::move(drawn.error()));
    p.append(reinterpret_cast<const char*>(cookie.data()), cookie.size());
    const std::string ciphers = "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr";
    const std::string macs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
    // SSH fixes the order of these ten lists: key exchange, host key, then ciphers, MACs,
    // compression and languages, each of the last four once per direction. Offering ssh-ed25519
    // alone makes the server answer with that kind of key. The ciphers and MACs are needed for
    // agreement, though the scan ends before any would be used.
    for (const std::string& list : {std::string("curve25519-sha256,curve25519-sha256@libssh.org"),
                                    std::string("ssh-ed25519"), ciphers, ciphers, macs, macs, std::string("none"),
                                    std::string("none"), std::string(), std::string()})
        putString(p, list);
    p += '\0';      // no guessed packet follows
    putU32(p, 0);   // reserved
    return p;
}

}  // namespace

// Uses up the start of the SSH stream on `socket`, so the connection must be fresh. A failure at
// any step ends the scan without a key.
boost::asio::awaitable<Result<HostKey>> scanHostKey(Context ctx, net::WebSocket* socket) {
    Input in(ctx, socket);
    auto made = clientKexInit();
    if (!made) co_return fail(std::move(made.error()));
    // Must stay unchanged from here on: the bytes sent and the bytes hashed have to be the same.
    const std::string clientInit = std::move(*made);
    // Version and offer go out in one message, without waiting for the server's version, which
    // saves a round trip.
    std::string hello = std::string(kVersion) + "\r\n";
    hello += framePacket(clientInit);
    if (auto sent = co_await socket->write(ctx, true, hello); !sent) co_return fail(sent.error());

    // The server may say other lines before its version.
    std::string serverVersion;
    for (int i = 0;; ++i) {
        // The version must be among the first 64 lines; without the bound a server could send
        // greetings without end.
        if (i == kMaxBannerLines) co_return fail(protocol("no SSH version from the server"));
        auto line = co_await in.line();
        if (!line) co_return fail(line.error());
        if (line->starts_with("SSH-")) {
            serverVersion = std::move(*line);
            break;
        }
    }
    // 1.99 is how a server says that it speaks SSH 2 as well as the older protocol.
    if (!serverVersion.starts_with("SSH-2.0-") && !serverVersion.starts_with("SSH-1.99-"))
        co_return fail(protocol("the server does not speak SSH 2"));

    std::string serverInit;
    for (;;) {
        auto payload = co_await in.packet();
        if (!payload) co_return fail(payload.error());
        if (payload->empty()) co_return fail(protocol("empty packet"));
        const auto type = static_cast<uint8_t>((*payload)[0]);
        // SSH lets these two messages come at any time, and they carry nothing for the exchange.
        // They are not hashed either.
        if (type == kMsgIgnore || type == kMsgDebug) continue;
        if (type != kMsgKexInit) co_return fail(protocol("expected the server's key exchange offer"));
        serverInit = std::move(*payload);
        break;
    }
    Fields offer(std::string_view(serverInit).substr(17));
    // The first two lists of the offer are all that is needed. The views point into `serverInit`,
    // which also goes into the hash later and must not be changed.
    const std::string_view kexList = offer.string();
    const std::string_view hostKeyList = offer.string();
    if (!offer.ok()) co_return fail(protocol("malformed key exchange offer"));
    if (!listHas(kexList, "curve25519-sha256") && !listHas(kexList, "curve25519-sha256@libssh.org"))
        co_return fail(protocol("the server offers no curve25519-sha256 key exchange"));
    if (!listHas(hostKeyList, "ssh-ed25519")) co_return fail(Error("The computer's SSH server has no Ed25519 host key"));

    // Our ephemeral X25519 key.
    Key ours;
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                         EVP_PKEY_CTX_free);
        EVP_PKEY* raw = nullptr;
        if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
            co_return fail(Error("X25519 is not available"));
        ours.reset(raw);
    }
    std::string clientPublic(32, '\0');
    // In and out: the room available on the way in, the bytes written on the way out.
    size_t publicSize = clientPublic.size();
    if (EVP_PKEY_get_raw_public_key(ours.get(), reinterpret_cast<unsigned char*>(clientPublic.data()), &publicSize) != 1)
        co_return fail(Error("X25519 is not available"));

    std::string init;
    init += static_cast<char>(kMsgKexEcdhInit);
    putString(init, clientPublic);
    std::string framed = framePacket(init);
    if (auto sent = co_await socket->write(ctx, true, framed); !sent) co_return fail(sent.error());

    std::string reply;
    for (;;) {
        auto payload = co_await in.packet();
        if (!payload) co_return fail(payload.error());
        if (payload->empty()) co_return fail(protocol("empty packet"));
        const auto type = static_cast<uint8_t>((*payload)[0]);
        if (type == kMsgIgnore || type == kMsgDebug) continue;
        if (type == kMsgDisconnect) co_return fail(protocol("the server disconnected"));
        if (type != kMsgKexEcdhReply) co_return fail(protocol("expected the server's key exchange reply"));
        reply = std::move(*payload);
        break;
    }
    // Skips the type byte. What follows is three strings: the host key blob, the server's X25519
    // value and the signature blob. The two blobs are themselves made of strings, so each gets its
    // own `Fields`.
    Fields r(std::string_view(reply).substr(1));
    const std::string_view hostKey = r.string();
    const std::string_view serverPublic = r.string();
    const std::string_view signatureBlob = r.string();
    if (!r.ok() || serverPublic.size() != 32) co_return fail(protocol("malformed key exchange reply"));
    Fields key(hostKey);
    const std::string_view keyType = key.string();
    const std::string_view keyBytes = key.string();
    // The 32-byte check must come before `keyBytes` is handed to OpenSSL below, where the length
    // is written as a constant.
    if (!key.ok() || keyType != "ssh-ed25519" || keyBytes.size() != 32)
        co_return fail(Error("The computer's SSH server has no Ed25519 host key"));
    Fields sig(signatureBlob);
    const std::string_view sigType = sig.string();
    const std::string_view sigBytes = sig.string();
    if (!sig.ok() || sigType != "ssh-ed25519" || sigBytes.size() != 64) co_return fail(protocol("malformed signature"));

    // The shared secret, then the exchange hash the server signed.
    Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(serverPublic.data()), 32));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(EVP_PKEY_CTX_new(ours.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    std::string shared(32, '\0');
    size_t sharedSize = shared.size();
    if (!peer || !dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &sharedSize) != 1 ||
        sharedSize != 32)
        co_return fail(protocol("the server's key exchange value is unusable"));
    // The server computed this from its own side, so fields, order and encoding must match
    // exactly: versions without CR LF, offers as payloads without length or padding, the whole
    // host key blob, and the secret as an mpint where the other values are strings.
    std::string exchange;
    putString(exchange, kVersion);
    putString(exchange, serverVersion);
    putString(exchange, clientInit);
    putString(exchange, serverInit);
    putString(exchange, hostKey);
    putString(exchange, clientPublic);
    putString(exchange, serverPublic);
    putMpint(exchange, shared);
    const std::string hash = sha256(exchange);

    // The key comes out of the same blob that was hashed, so a valid signature ties this exchange
    // to the key returned below. A server that merely repeats another's public key cannot produce
    // it.
    Key verifyKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(keyBytes.data()), 32));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes its input itself. The message it signs is the
    // 32-byte exchange hash, not the longer string behind it.
    if (!verifyKey || !mctx || EVP_DigestVerifyInit(mctx.get(), nullptr, nullptr, nullptr, verifyKey.get()) != 1 ||
        EVP_DigestVerify(mctx.get(), reinterpret_cast<const unsigned char*>(sigBytes.data()), sigBytes.size(),
                         reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) != 1)
        co_return fail(Error("The computer's SSH server did not prove it holds its host key"));

    HostKey out;
    // Copied, because `hostKey` is a view into `reply`, which ends with this coroutine.
    out.blob = std::string(hostKey);
    // Taken over the whole blob, with the key type and length fields, and not over the 32 key
    // bytes alone.
    out.fingerprint = "SHA256:" + base64Encode(sha256(hostKey), Base64::StdRaw);
    co_return out;
}

}  // namespace fenn::phone
