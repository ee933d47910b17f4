// TLS 1.3 between the two computers of a job, with keys both derive from
// the job key. The TLS engine takes ciphertext straight from the job
// stream's received message and seals each write into one buffer, which
// leaves as few WebSocket messages as the service's message limit allows:
// a caller's write of a frame header and a 32 KiB chunk is one message.
#include "transfers/wire_tls.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
#include "net/tls_engine.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

namespace asio = boost::asio;

namespace {

// Keeps the TLS keys apart from anything else the job key might ever be
// used for. Every computer must use the same 17 bytes: 16 characters and
// the terminating zero.
constexpr char kKeyLabel[] = "fenn job tls key";
static_assert(sizeof kKeyLabel == 17);

constexpr std::string_view kCommonName = "Fenn job";

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using Name = std::unique_ptr<X509_NAME, Free>;
using Extension = std::unique_ptr<X509_EXTENSION, Free>;
using SslContext = std::unique_ptr<SSL_CTX, Free>;

using net::TlsStep;
using net::tlsErrorText;

Error needsReview(const std::string& detail) { return Error::wrap(detail, Error(errNeedsReview)); }

// The RFC 8032 key pair of the seed HMAC-SHA256(job key, label || job ID
// || 0 || role).
Result<Key> deriveKey(const std::vector<uint8_t>& jobKey, std::string_view jobID, std::string_view role) {
    std::string input(kKeyLabel, sizeof kKeyLabel);
    input += jobID;
    input.push_back('\0');
    input += role;
    unsigned char seed[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made = HMAC(EVP_sha256(), jobKey.data(), static_cast<int>(jobKey.size()),
                           reinterpret_cast<const unsigned char*>(input.data()), input.size(), seed, &length) != nullptr;
    Key key;
    if (made && length == 32) key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    OPENSSL_cleanse(seed, sizeof seed);
    if (!key) return fail(Error("job key derivation failed: " + tlsErrorText()));
    return key;
}

Result<JobTLS::PublicKey> publicKeyOf(EVP_PKEY* key) {
    JobTLS::PublicKey out{};
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
        return fail(Error("job key derivation failed: " + tlsErrorText()));
    return out;
}

Status addExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
    Extension ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(Error("job certificate: " + tlsErrorText()));
    return {};
}

// Self-signed, serial 1, "Fenn job" as subject and issuer, valid from an
// hour before now to a day after (now as this computer's clock, moved by
// `clockOffset`), for signatures in client and server authentication.
Result<Certificate> makeCertificate(EVP_PKEY* key, std::chrono::seconds clockOffset) {
    Certificate cert(X509_new());
    Name name(X509_NAME_new());
    if (!cert || !name) return fail(Error("job certificate: " + tlsErrorText()));
    time_t now = std::time(nullptr) + static_cast<time_t>(clockOffset.count());
    const auto* cn = reinterpret_cast<const unsigned char*>(kCommonName.data());
    const bool fields =
        X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 24 * 3600, &now) != nullptr &&
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8, cn, static_cast<int>(kCommonName.size()),
                                   -1, 0) == 1 &&
        X509_set_subject_name(cert.get(), name.get()) == 1 && X509_set_issuer_name(cert.get(), name.get()) == 1 &&
        X509_set_pubkey(cert.get(), key) == 1;
    if (!fields) return fail(Error("job certificate: " + tlsErrorText()));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (auto st = addExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature"); !st)
        return fail(st.error());
    if (auto st = addExtension(cert.get(), &v3, NID_ext_key_usage, "clientAuth,serverAuth"); !st)
        return fail(st.error());
    // Ed25519 signs the message itself: no digest is named.
    if (X509_sign(cert.get(), key, nullptr) <= 0) return fail(Error("job certificate: " + tlsErrorText()));
    return cert;
}

}  // namespace

struct JobTLS::Impl {
    PublicKey own{};
    PublicKey peer{};
    std::string certificate;  // DER
    SslContext context;
};

JobTLS::JobTLS(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobTLS::~JobTLS() = default;
const JobTLS::PublicKey& JobTLS::ownKey() const { return impl_->own; }
const JobTLS::PublicKey& JobTLS::peerKey() const { return impl_->peer; }
const std::string& JobTLS::certificate() const { return impl_->certificate; }

namespace {

// Takes the place of chain verification on both sides: the peer must show
// exactly one certificate, for the Ed25519 key the other role derives from
// the job key, and be within its validity now.
int checkPeer(X509_STORE_CTX* store, void* arg) {
    const auto* tls = static_cast<const JobTLS::Impl*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    bool ok = leaf != nullptr && chain != nullptr && sk_X509_num(chain) == 1 && sk_X509_value(chain, 0) == leaf;
    if (ok) {
        EVP_PKEY* key = X509_get0_pubkey(leaf);
        JobTLS::PublicKey raw{};
        size_t length = raw.size();
        ok = key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
             EVP_PKEY_get_raw_public_key(key, raw.data(), &length) == 1 && length == raw.size() &&
             CRYPTO_memcmp(raw.data(), tls->peer.data(), raw.size()) == 0;
    }
    if (ok) {
        const time_t now = std::time(nullptr);
        const int start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf), now);
        const int end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf), now);
        ok = (start == -1 || start == 0) && (end == 0 || end == 1);
    }
    X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return ok ? 1 : 0;
}

}  // namespace

Result<std::shared_ptr<const JobTLS>> jobTLS(const Job& job, std::chrono::seconds clockOffset) {
    auto jobKey = base64Decode(job.Key, Base64::UrlRaw);
    if (!jobKey || jobKey->size() != 32) return fail(Error(errNeedsReview));
    if (job.Role != kRoleSource && job.Role != kRoleDestination) return fail(Error(errNeedsReview));
    const std::string_view otherRole = job.Role == kRoleSource ? kRoleDestination : kRoleSource;
    auto own = deriveKey(*jobKey, job.ID, job.Role);
    auto peer = deriveKey(*jobKey, job.ID, otherRole);
    OPENSSL_cleanse(jobKey->data(), jobKey->size());
    if (!own) return fail(own.error());
    if (!peer) return fail(peer.error());

    auto impl = std::make_unique<JobTLS::Impl>();
    auto ownPublic = publicKeyOf(own->get());
    auto peerPublic = publicKeyOf(peer->get());
    if (!ownPublic) return fail(ownPublic.error());
    if (!peerPublic) return fail(peerPublic.error());
    impl->own = *ownPublic;
    impl->peer = *peerPublic;

    auto cert = makeCertificate(own->get(), clockOffset);
    if (!cert) return fail(cert.error());
    const int derLength = i2d_X509(cert->get(), nullptr);
    if (derLength <= 0) return fail(Error("job certificate: " + tlsErrorText()));
    impl->certificate.resize(static_cast<size_t>(derLength));
    auto* der = reinterpret_cast<unsigned char*>(impl->certificate.data());
    if (i2d_X509(cert->get(), &der) != derLength) return fail(Error("job certificate: " + tlsErrorText()));

    SslContext context(SSL_CTX_new(TLS_method()));
    if (!context) return fail(Error("job TLS settings: " + tlsErrorText()));
    SSL_CTX* ctx = context.get();
    const bool configured =
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 && SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        SSL_CTX_set_num_tickets(ctx, 0) == 1 && SSL_CTX_use_certificate(ctx, cert->get()) == 1 &&
        SSL_CTX_use_PrivateKey(ctx, own->get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    if (!configured) return fail(Error("job TLS settings: " + tlsErrorText()));
    // No session is ever resumed, so that every handshake runs the peer
    // check.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_cert_verify_callback(ctx, checkPeer, impl.get());
    impl->context = std::move(context);
    return std::make_shared<const JobTLS>(std::move(impl));
}

namespace detail {
namespace {

// The TLS layer of the channel. Everything runs on the job stream's
// strand; the public operations hop there when called from elsewhere. The
// engine reads ciphertext in place from the message the stream holds.
class TlsChannel final : public Channel, private net::TlsInput {
public:
    TlsChannel(std::unique_ptr<net::JobStream> stream, std::shared_ptr<const JobTLS> tls)
        : stream_(std::move(stream)), tls_(std::move(tls)) {}

    Status init(bool client) {
        if (engine_.start(tls_->impl().context.get(), *this) != TlsStep::done)
            return fail(Error("job TLS: " + engine_.failure().text));
        SSL_set_verify(engine_.native(), client ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
        engine_.setRole(client ? net::TlsEngine::Role::client : net::TlsEngine::Role::server);
        return {};
    }

    asio::awaitable<Status> handshake(bool client, Context limit) {
        std::weak_ptr<net::JobStream> weak = stream_;
        auto reg = limit.onCancel([weak] {
            if (auto stream = weak.lock()) stream->close();
        });
        for (;;) {
            const TlsStep step = engine_.handshake();
            // Our flight, or the alert that ends the handshake.
            auto sent = co_await flush();
            if (step != TlsStep::done && step != TlsStep::wantInput) {
                stream_->close();
                co_return fail(
                    needsReview("the TLS handshake with the other computer failed: " + engine_.failure().text));
            }
            if (!sent) co_return fail(handshakeFailure(std::move(sent.error()), limit));
            if (step == TlsStep::done) break;
            if (auto st = co_await stream_->fill(); !st) co_return fail(handshakeFailure(std::move(st.error()), limit));
        }
        if (!reg.withdraw()) co_return fail(handshakeFailure(Error("the job stream was closed"), limit));
        // A server has checked its client by now. A client has not heard
        // whether its server accepted it until the first bytes come.
        heard_ = !client;
        co_return Status();
    }

    asio::awaitable<Status> write(std::string_view bytes) override {
        auto op = writeOnStrand(bytes);
        co_return co_await onStrand(std::move(op));
    }

    asio::awaitable<Status> readExactly(std::span<char> into) override {
        auto op = readOnStrand(into);
        co_return co_await onStrand(std::move(op));
    }

    void setReadDeadline(Deadline deadline) override { stream_->setReadDeadline(deadline); }
    void setWriteDeadline(Deadline deadline) override { stream_->setWriteDeadline(deadline); }
    void close() override { stream_->close(); }

private:
    asio::awaitable<Status> onStrand(asio::awaitable<Status> op) {
        try {
            if ((co_await asio::this_coro::executor) == stream_->executor()) co_return co_await std::move(op);
            co_return co_await asio::co_spawn(stream_->executor(), std::move(op), asio::use_awaitable);
        } catch (const std::exception& e) {
            stream_->close();
            co_return fail(Error(std::string("job channel: ") + e.what()));
        }
    }

    asio::awaitable<Status> writeOnStrand(std::string_view bytes) {
        if (failed_) co_return fail(*failed_);
        if (bytes.empty()) co_return Status();
        const TlsStep step = engine_.seal(bytes);
        // A refused write took nothing: the channel stays as it was.
        if (step == TlsStep::refused) co_return fail(Error("TLS to the other computer: " + engine_.failure().text));
        if (step != TlsStep::done) {
            const Error err = broken(Error("TLS to the other computer failed: " + engine_.failure().text));
            (void)co_await flush();
            co_return fail(err);
        }
        co_return co_await flush();
    }

    asio::awaitable<Status> readOnStrand(std::span<char> into) {
        size_t got = 0;
        while (got < into.size()) {
            if (failed_) co_return fail(*failed_);
            size_t n = 0;
            const TlsStep step = engine_.read(into.subspan(got), n);
            got += n;
            if (n > 0) heard_ = true;
            if (step == TlsStep::done) continue;
            // Reading may have produced something to send (an alert).
            if (!engine_.output().empty()) (void)co_await flush();
            if (step == TlsStep::wantInput) {
                if (auto st = co_await stream_->fill(); !st) co_return fail(std::move(st.error()));
                continue;
            }
            if (step == TlsStep::closed) co_return fail(Error(net::errEndOfStream));
            // Before the other computer's first byte, a TLS failure is the
            // other computer refusing this one's certificate.
            const std::string text = "TLS from the other computer failed: " + engine_.failure().text;
            co_return fail(broken(heard_ ? Error(text) : needsReview(text)));
        }
        co_return Status();
    }

    // The TLS layer cannot go on after a failure; the stream goes with it.
    Error broken(Error err) {
        failed_ = std::move(err);
        stream_->close();
        return *failed_;
    }

    Error handshakeFailure(Error err, const Context& limit) const {
        if (!limit.cancelled()) return err;
        if (auto cause = stream_->context().err())
            return Error::wrap("the TLS handshake with the other computer was cancelled", *cause);
        return Error::wrap("the TLS handshake with the other computer did not finish in time", Error(errDeadlineExceeded));
    }

    // Sends what the engine has sealed, at most one message limit per
    // message. A flush already under way takes along whatever is added
    // meanwhile.
    asio::awaitable<Status> flush() {
        if (flushing_) co_return Status();
        flushing_ = true;
        Status result;
        while (!engine_.output().empty() && result) {
            sending_.swap(engine_.output());
            engine_.output().clear();
            pieces_.clear();
            const std::string_view all(sending_);
            for (size_t at = 0; at < all.size(); at += net::kMaxMessageBytes)
                pieces_.push_back(all.substr(at, net::kMaxMessageBytes));
            const std::span<const std::string_view> messages(pieces_);
            // Assigned through a named local: g++ 12 destroys the result of
            // a co_await assigned straight to an existing object twice.
            const Status wrote = co_await stream_->write(messages);
            result = wrote;
            sending_.clear();
        }
        flushing_ = false;
        co_return result;
    }

    std::string_view unread() const override { return stream_->buffered(); }
    void consume(size_t n) override { stream_->consume(n); }

    std::shared_ptr<net::JobStream> stream_;
    std::shared_ptr<const JobTLS> tls_;  // the session's settings and the peer check's key
    net::TlsEngine engine_;
    std::string sending_;  // sealed, on its way
    std::vector<std::string_view> pieces_;
    bool flushing_ = false;
    bool heard_ = false;  // the other computer is known to have accepted this one
    std::optional<Error> failed_;
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Channel>>> startTLS(std::unique_ptr<net::JobStream> stream,
                                                           std::shared_ptr<const JobTLS> tls, bool client,
                                                           Context limit) {
    auto channel = std::make_unique<TlsChannel>(std::move(stream), std::move(tls));
    if (auto st = channel->init(client); !st) {
        channel->close();
        co_return fail(std::move(st.error()));
    }
    if (auto st = co_await channel->handshake(client, std::move(limit)); !st) {
        channel->close();
        co_return fail(std::move(st.error()));
    }
    co_return std::unique_ptr<Channel>(std::move(channel));
}

}  // namespace detail

}  // namespace fenn::transfers
