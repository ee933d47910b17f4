// One TLS session driven over buffers, for any transport: the TCP
// connection's stream and the copy job's channel over WebSocket messages
// both run OpenSSL through here. The engine does no I/O and never waits:
// it takes received ciphertext from the transport's own buffer in place,
// seals writes into one output buffer that the transport sends as it sees
// fit, and says what it needs next. OpenSSL's types are only declared
// here, so that including this header costs nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace fenn::net {

// Where the engine takes received ciphertext from. OpenSSL copies straight
// out of this view (a socket's read buffer, a received message), so the
// bytes are never copied on their way in.
class TlsInput {
public:
    // Received bytes not yet taken; stays valid until consume or until the
    // transport receives more.
    virtual std::string_view unread() const = 0;
    virtual void consume(std::size_t n) = 0;

protected:
    ~TlsInput() = default;
};

// What a step of the engine came to.
enum class TlsStep {
    done,       // the step did all it was asked
    wantInput,  // more ciphertext must arrive first
    closed,     // the far end's close_notify was read
    failed,     // the session cannot go on; failure() says why
    refused,    // the call took nothing and the session goes on; failure() says why
};

// Why the last step failed.
struct TlsFailure {
    unsigned long code = 0;  // the first error OpenSSL queued, 0 when it queued none
    std::string text;        // every error it queued, or "no detail"
};

// Not thread-safe; one step at a time. It cannot be moved: OpenSSL holds
// its address.
class TlsEngine {
public:
    enum class Role { client, server };

    // The most one seal takes: a larger write is refused whole, so that
    // what the output buffer holds stays bounded.
    static constexpr std::size_t kMaxSealBytes = 4 * 1024 * 1024;

    TlsEngine() = default;
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;
    ~TlsEngine();

    // A session with `context`'s settings, reading from `input`, which
    // must outlive the engine. The caller may still adjust the session
    // through native() (names to check, verification) before the first
    // handshake step.
    TlsStep start(ssl_ctx_st* context, TlsInput& input);
    // Before the first handshake step.
    void setRole(Role role);
    ssl_st* native() const { return ssl_; }

    // Goes as far as the input allows. Its flight, or the alert that ends
    // it, is in output() afterwards: send that before waiting for input
    // or reporting the failure.
    TlsStep handshake();

    // Plaintext into `into` from every record the input holds, up to its
    // size; `got` says how much. done means `into` is full; on wantInput,
    // closed and failed, what `got` says came before.
    TlsStep read(std::span<char> into, std::size_t& got);

    // Seals all of `pieces`, in order, into output(). Small pieces (a
    // frame header, an HTTP header's fields) are put together into full
    // records; a large one goes to OpenSSL as it is, after topping up the
    // record begun by the pieces before it. A write over kMaxSealBytes,
    // or one after shutdown(), is refused.
    TlsStep seal(std::span<const std::string_view> pieces);
    TlsStep seal(std::string_view bytes) { return seal(std::span<const std::string_view>(&bytes, 1)); }

    // Puts this side's close_notify into output(); later seals are refused.
    TlsStep shutdown();

    // Ciphertext made and not yet taken. The transport sends it and clears
    // it (or swaps it out for an empty buffer of its own).
    std::string& output() { return output_; }
    const std::string& output() const { return output_; }

    // Plaintext OpenSSL has decrypted that no read has taken yet.
    bool plaintextBuffered() const;
    // The far end's close_notify has been read.
    bool closeReceived() const;
    const TlsFailure& failure() const { return failure_; }

private:
    TlsStep failWith();
    TlsStep noSession();
    TlsStep sealRun(const char* data, std::size_t length);

    static int bioRead(bio_st* bio, char* out, std::size_t length, std::size_t* readBytes);
    static int bioWrite(bio_st* bio, const char* data, std::size_t length, std::size_t* written);
    static long bioControl(bio_st* bio, int command, long, void*);

    ssl_st* ssl_ = nullptr;
    TlsInput* input_ = nullptr;
    std::string output_;
    std::string stage_;  // small pieces of one seal, gathered into full records
    bool shutDown_ = false;
    TlsFailure failure_;
};

// Drains this thread's OpenSSL error queue into one text ("no detail"
// when it was empty).
std::string tlsErrorText();

}  // namespace fenn::net
