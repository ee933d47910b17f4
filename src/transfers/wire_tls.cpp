// TLS 1.3 between the two computers of a job, with keys both derive from
// the job key. OpenSSL runs over a BIO of our own that takes ciphertext
// straight from the job stream's received message and collects what it
// sends in one buffer, which leaves as few WebSocket messages as the
// service's message limit allows: a caller's write of a frame header and
// a 32 KiB chunk is one message.
#include "transfers/wire_tls.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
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

// Drains this thread's OpenSSL error queue into one text.
std::string sslErrors() {
    std::string text;
    char buffer[256];
    while (const unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no detail") : text;
}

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
    if (!key) return fail(Error("job key derivation failed: " + sslErrors()));
    return key;
}

Result<JobTLS::PublicKey> publicKeyOf(EVP_PKEY* key) {
    JobTLS::PublicKey out{};
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
        return fail(Error("job key derivation failed: " + sslErrors()));
    return out;
}

Status addExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
    Extension ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(Error("job certificate: " + sslErrors()));
    return {};
}

// Self-signed, serial 1, "Fenn job" as subject and issuer, valid from an
// hour before now to a day after (now as this computer's clock, moved by
// `clockOffset`), for signatures in client and server authentication.
Result<Certificate> makeCertificate(EVP_PKEY* key, std::chrono::seconds clockOffset) {
    Certificate cert(X509_new());
    Name name(X509_NAME_new());
    if (!cert || !name) return fail(Error("job certificate: " + sslErrors()));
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
    if (!fields) return fail(Error("job certificate: " + sslErrors()));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (auto st = addExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature"); !st)
        return fail(st.error());
    if (auto st = addExtension(cert.get(), &v3, NID_ext_key_usage, "clientAuth,serverAuth"); !st)
        return fail(st.error());
    // Ed25519 signs the message itself: no digest is named.
    if (X509_sign(cert.get(), key, nullptr) <= 0) return fail(Error("job certificate: " + sslErrors()));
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
    if (derLength <= 0) return fail(Error("job certificate: " + sslErrors()));
    impl->certificate.resize(static_cast<size_t>(derLength));
    auto* der = reinterpret_cast<unsigned char*>(impl->certificate.data());
    if (i2d_X509(cert->get(), &der) != derLength) return fail(Error("job certificate: " + sslErrors()));

    SslContext context(SSL_CTX_new(TLS_method()));
    if (!context) return fail(Error("job TLS settings: " + sslErrors()));
    SSL_CTX* ctx = context.get();
    const bool configured =
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 && SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        SSL_CTX_set_num_tickets(ctx, 0) == 1 && SSL_CTX_use_certificate(ctx, cert->get()) == 1 &&
        SSL_CTX_use_PrivateKey(ctx, own->get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    if (!configured) return fail(Error("job TLS settings: " + sslErrors()));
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
// strand; the public operations hop there when called from elsewhere.
class TlsChannel final : public Channel {
public:
    TlsChannel(std::unique_ptr<net::JobStream> stream, std::shared_ptr<const JobTLS> tls)
        : stream_(std::move(stream)), tls_(std::move(tls)) {}

    ~TlsChannel() override {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }

    Status init(bool client) {
        ssl_ = SSL_new(tls_->impl().context.get());
        BIO* bio = BIO_new(bioMethod());
        if (ssl_ == nullptr || bio == nullptr) {
            BIO_free(bio);
            return fail(Error("job TLS: " + sslErrors()));
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        // One BIO both ways; the SSL takes the one reference.
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_verify(ssl_, client ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (client) {
            SSL_set_connect_state(ssl_);
        } else {
            SSL_set_accept_state(ssl_);
        }
        return {};
    }

    asio::awaitable<Status> handshake(bool client, Context limit) {
        std::weak_ptr<net::JobStream> weak = stream_;
        auto reg = limit.onCancel([weak] {
            if (auto stream = weak.lock()) stream->close();
        });
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            const std::string detail = e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL ? sslErrors() : std::string();
            ERR_clear_error();
            // Our flight, or the alert that ends the handshake.
            auto sent = co_await flush();
            if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
                stream_->close();
                co_return fail(needsReview("the TLS handshake with the other computer failed: " + detail));
            }
            if (!sent) co_return fail(handshakeFailure(std::move(sent.error()), limit));
            if (e == SSL_ERROR_NONE) break;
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
        ERR_clear_error();
        size_t written = 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
            const Error err = broken(Error("TLS to the other computer failed: " + sslErrors()));
            (void)co_await flush();
            co_return fail(err);
        }
        co_return co_await flush();
    }

    asio::awaitable<Status> readOnStrand(std::span<char> into) {
        size_t got = 0;
        while (got < into.size()) {
            if (failed_) co_return fail(*failed_);
            ERR_clear_error();
            size_t n = 0;
            const int r = SSL_read_ex(ssl_, into.data() + got, into.size() - got, &n);
            if (r == 1) {
                got += n;
                heard_ = true;
                continue;
            }
            const int e = SSL_get_error(ssl_, r);
            const std::string detail = e == SSL_ERROR_WANT_READ ? std::string() : sslErrors();
            ERR_clear_error();
            // Reading may have produced something to send (an alert).
            if (!out_.empty()) (void)co_await flush();
            if (e == SSL_ERROR_WANT_READ) {
                if (auto st = co_await stream_->fill(); !st) co_return fail(std::move(st.error()));
                continue;
            }
            if (e == SSL_ERROR_ZERO_RETURN) co_return fail(Error(net::errEndOfStream));
            // Before the other computer's first byte, a TLS failure is the
            // other computer refusing this one's certificate.
            const std::string text = "TLS from the other computer failed: " + detail;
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

    // Sends what OpenSSL has written, at most one message limit per
    // message. A flush already under way takes along whatever is added
    // meanwhile.
    asio::awaitable<Status> flush() {
        if (flushing_) co_return Status();
        flushing_ = true;
        Status result;
        while (!out_.empty() && result) {
            sending_.swap(out_);
            out_.clear();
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

    // ---- the BIO between OpenSSL and the job stream ----

    static int bioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
        auto* self = static_cast<TlsChannel*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        self->out_.append(data, length);
        *written = length;
        return 1;
    }

    static int bioRead(BIO* bio, char* data, size_t length, size_t* read) {
        auto* self = static_cast<TlsChannel*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const std::string_view ready = self->stream_->buffered();
        if (ready.empty()) {
            BIO_set_retry_read(bio);
            *read = 0;
            return 0;
        }
        const size_t n = std::min(length, ready.size());
        std::memcpy(data, ready.data(), n);
        self->stream_->consume(n);
        *read = n;
        return 1;
    }

    static long bioControl(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_PENDING:
                return static_cast<long>(static_cast<TlsChannel*>(BIO_get_data(bio))->stream_->buffered().size());
            default:
                return 0;
        }
    }

    static BIO_METHOD* bioMethod() {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fenn job stream");
            BIO_meth_set_write_ex(m, bioWrite);
            BIO_meth_set_read_ex(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            return m;
        }();
        return method;
    }

    std::shared_ptr<net::JobStream> stream_;
    std::shared_ptr<const JobTLS> tls_;  // the SSL's settings and the peer check's key
    SSL* ssl_ = nullptr;
    std::string out_;      // written by OpenSSL, not yet sent
    std::string sending_;  // on its way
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
