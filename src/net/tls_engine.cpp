/*
 * Runs a TLS session wholly in memory: OpenSSL takes ciphertext from a TlsInput and appends what
 * it produces to output_, and moving those bytes to and from the peer is left to the caller.
 * start() comes first, then setRole() and handshake(), before read() and seal() carry plaintext. A
 * step that returns wantInput is to be called again once more ciphertext has come; failed and
 * refused leave their reason in failure_.
 */
#include "net/tls_engine.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace fenn::net {

namespace {

// The plaintext of a full record.
constexpr std::size_t kRecordBytes = 16 * 1024;

}  // namespace

// Empties the thread's OpenSSL error queue, oldest entry first, so a second call in a row gives
// "no detail".
std::string tlsErrorText() {
    std::string text;
    char buffer[256];
    while (const unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no detail") : text;
}

// OpenSSL's side of the buffers. Reading never blocks: with nothing
// unread, OpenSSL is told to retry once more has come.
int TlsEngine::bioRead(BIO* bio, char* out, std::size_t length, std::size_t* readBytes) {
    auto* self = static_cast<TlsEngine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::string_view ready = self->input_->unread();
    if (ready.empty()) {
        // Without the retry flag, SSL_get_error would report a broken transport here instead of
        // SSL_ERROR_WANT_READ.
        BIO_set_retry_read(bio);
        *readBytes = 0;
        return 0;
    }
    const std::size_t n = std::min(length, ready.size());
    std::memcpy(out, ready.data(), n);
    self->input_->consume(n);
    *readBytes = n;
    return 1;
}

// Takes every byte offered by growing output_, so OpenSSL never has to wait for room; that is why
// the callers below handle SSL_ERROR_WANT_READ but no wish to write.
int TlsEngine::bioWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    auto* self = static_cast<TlsEngine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    self->output_.append(data, length);
    *written = length;
    return 1;
}

long TlsEngine::bioControl(BIO* bio, int command, long, void*) {
    const auto* self = static_cast<const TlsEngine*>(BIO_get_data(bio));
    switch (command) {
        // OpenSSL flushes the BIO during the handshake and does not go on unless the answer is
        // positive.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return static_cast<long>(self->input_->unread().size());
        case BIO_CTRL_WPENDING:
            return static_cast<long>(self->output_.size());
        default:
            return 0;
    }
}

TlsEngine::~TlsEngine() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsStep TlsEngine::start(SSL_CTX* context, TlsInput& input) {
    // Built once, on the first start(), and shared by all engines; if that fails, every later
    // start() fails too.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fenn tls buffers");
        if (m == nullptr) return m;
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        return m;
    }();
    // Only the address is kept, so the input must outlive the session's use of it.
    input_ = &input;
    ERR_clear_error();
    ssl_ = SSL_new(context);
    BIO* bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        const TlsStep failed = failWith();
        if (ssl_ != nullptr) SSL_free(ssl_);
        // A null ssl_ makes later calls refuse and keeps the destructor from freeing the session
        // twice.
        ssl_ = nullptr;
        return failed;
    }
    // The BIO callbacks find the engine through this raw pointer, so it must stay at the same
    // address while the session lives.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO both ways; the session takes its one reference.
    SSL_set_bio(ssl_, bio, bio);
    return TlsStep::done;
}

void TlsEngine::setRole(Role role) {
    if (ssl_ == nullptr) return;
    if (role == Role::client) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
}

TlsStep TlsEngine::failWith() {
    // Peeking leaves the entry queued, so the text gathered next still includes it.
    failure_.code = ERR_peek_error();
    failure_.text = tlsErrorText();
    return TlsStep::failed;
}

TlsStep TlsEngine::noSession() {
    failure_ = {0, "no TLS session"};
    return TlsStep::refused;
}

TlsStep TlsEngine::handshake() {
    if (ssl_ == nullptr) return noSession();
    // SSL_get_error also looks at the thread's error queue: an old entry left there would turn a
    // plain wait for input into a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return TlsStep::done;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) return TlsStep::wantInput;
    return failWith();
}

// Returns done only when the whole buffer is filled. Other results can come with got above zero,
// and those bytes are valid: with a 100-byte buffer and records of 60 and 20 bytes at hand, got is
// 80 and the step is wantInput.
TlsStep TlsEngine::read(std::span<char> into, std::size_t& got) {
    got = 0;
    if (ssl_ == nullptr) return noSession();
    while (got < into.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        const int result = SSL_read_ex(ssl_, into.data() + got, into.size() - got, &n);
        if (result == 1) {
            got += n;
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) return TlsStep::wantInput;
        if (error == SSL_ERROR_ZERO_RETURN) return TlsStep::closed;
        return failWith();
    }
    return TlsStep::done;
}

TlsStep TlsEngine::sealRun(const char* data, std::size_t length) {
    while (length > 0) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl_, data, length, &written);
        if (result != 1) return failWith();
        data += written;
        length -= written;
    }
    return TlsStep::done;
}

TlsStep TlsEngine::seal(std::span<const std::string_view> pieces) {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    if (ssl_ == nullptr) return noSession();
    if (shutDown_) {
        failure_ = {0, "the TLS session is closed: nothing more can be written"};
        return TlsStep::refused;
    }
    // Checked before anything is sealed, so a refused write adds nothing to output_.
    if (total > kMaxSealBytes) {
        failure_ = {0, "a TLS write of " + std::to_string(total) + " bytes is more than the " +
                           std::to_string(kMaxSealBytes) + " one write may take"};
        return TlsStep::refused;
    }
    // A piece is staged only to share a record with the pieces around it:
    // the last one, with nothing staged before it, goes as it is.
    stage_.clear();
    TlsStep step = TlsStep::done;
    for (std::size_t i = 0; i < pieces.size() && step == TlsStep::done; ++i) {
        const char* data = pieces[i].data();
        std::size_t length = pieces[i].size();
        const bool last = i + 1 == pieces.size();
        if (!stage_.empty() || (length < kRecordBytes && !last)) {
            const std::size_t top = std::min(length, kRecordBytes - stage_.size());
            stage_.append(data, top);
            data += top;
            length -= top;
            if (stage_.size() == kRecordBytes) {
                step = sealRun(stage_.data(), stage_.size());
                stage_.clear();
            }
        }
        if (step != TlsStep::done || length == 0) continue;
        // What is left after topping up a record is sealed in place if it is large, else staged
        // for the next piece. With pieces of 100, 20000 and 50 bytes, the first is staged, 16284
        // bytes of the second complete a record, and its last 3716 are staged with the 50 and
        // sealed after the loop as 3766.
        if (length >= kRecordBytes || (last && stage_.empty())) {
            step = sealRun(data, length);
        } else {
            stage_.append(data, length);
        }
    }
    if (step == TlsStep::done && !stage_.empty()) step = sealRun(stage_.data(), stage_.size());
    stage_.clear();
    return step;
}

TlsStep TlsEngine::shutdown() {
    if (ssl_ == nullptr) return noSession();
    // Set before the attempt, so seal() refuses from here on even if the shutdown fails.
    shutDown_ = true;
    ERR_clear_error();
    const int result = SSL_shutdown(ssl_);
    // Zero counts as success: our close_notify is written, and only the peer's is still to come.
    if (result >= 0) return TlsStep::done;
    return failWith();
}

// SSL_has_pending also counts record bytes not yet processed, so true does not promise that read()
// will yield plaintext.
bool TlsEngine::plaintextBuffered() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

bool TlsEngine::closeReceived() const {
    return ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

}  // namespace fenn::net
