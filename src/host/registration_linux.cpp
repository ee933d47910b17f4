// The Linux form of per-user data protection: AES-256-GCM under a random key
// that lives in an owner-only file beside the registration. A blob is
// version || nonce || ciphertext || tag, with the version bound in as
// associated data.
#include "host/registration.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "core/random.hpp"
#include "host/files_linux.hpp"

namespace fenn::host {

namespace {

using detail::Fd;
using detail::systemError;

constexpr std::string_view kDirectory = "Fenn Companion";
constexpr std::string_view kFile = "registration.bin";
constexpr std::string_view kKeyFile = "registration.key";

// Changing this number makes every registration already saved unreadable, since unseal accepts no
// other value.
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyBytes = 32;
// This is the default IV length of GCM in OpenSSL, so neither seal nor unseal sets a length on the
// context.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// 1 + 12 + 16 = 29 bytes added to the plaintext, and so also the size of the smallest blob unseal
// accepts.
constexpr size_t kOverhead = 1 + kNonceBytes + kTagBytes;

// Overwrites a buffer with zeros when the scope ends, whichever way.
template <class Buffer>
struct Wipe {
    // Held by reference, so the buffer must be declared before its Wipe. The length cleared is the
    // one the buffer has when the scope ends.
    Buffer& buffer;
    ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};
template <class Buffer>
Wipe(Buffer&) -> Wipe<Buffer>;

// Declaring the copy constructor and destructor leaves no move constructor, so std::move on a Key
// copies it. Each copy, the source included, clears its own bytes when destroyed.
struct Key {
    std::array<uint8_t, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key&) = default;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// One error for a short blob, an unknown version and a failed tag check, so callers can't tell
// these cases apart.
Error damaged() {
    return Error::fromCode(std::make_error_code(std::errc::bad_message),
                           "The saved connection is damaged or was protected for another account");
}

Error badKeyFile(const std::string& path, std::string_view why) {
    return Error::fromCode(std::make_error_code(std::errc::invalid_argument),
                           "The key file " + path + " " + std::string(why));
}

// Runs for every public operation, load and removeLocal included, so even a read leaves the
// directory created.
Result<std::string> directory() {
    auto base = detail::baseDirectory("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    std::string dir = std::move(*base) + "/" + std::string(kDirectory);
    if (auto ok = detail::makeDirectories(dir, 0700); !ok) return fail(std::move(ok.error()));
    return dir;
}

// The existing key, or nothing when there is no key file yet.
Result<std::optional<Key>> readKey(const std::string& path) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<Key>();
        // O_NOFOLLOW makes a symlink under the key's name fail with ELOOP.
        if (errno == ELOOP) return fail(badKeyFile(path, "is not a regular file"));
        return fail(systemError(errno, "Could not open the key file", path));
    }
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the name is replaced meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(systemError(errno, "Could not read the key file", path));
    if (!S_ISREG(st.st_mode)) return fail(badKeyFile(path, "is not a regular file"));
    if (st.st_size != static_cast<off_t>(kKeyBytes)) return fail(badKeyFile(path, "has the wrong size"));
    // One byte past the key so a file that grew since fstat is noticed.
    auto bytes = detail::readAtMost(fd.get(), kKeyBytes + 1);
    if (!bytes) return fail(systemError(bytes.error().code().value(), "Could not read the key file", path));
    // The key now exists in this buffer and soon in a Key as well; each is cleared separately.
    Wipe wipe{*bytes};
    // Catches both directions of change since fstat: 33 bytes means the file grew, fewer than 32
    // that it shrank.
    if (bytes->size() != kKeyBytes) return fail(badKeyFile(path, "has the wrong size"));
    std::optional<Key> key(std::in_place);
    std::copy(bytes->begin(), bytes->end(), key->bytes.begin());
    return key;
}

// Makes a new key and publishes it with link(2), which never replaces: a
// reader sees either no key file or a complete one. Nothing when another
// first use published its key first.
Result<std::optional<Key>> createKey(const std::string& dir, const std::string& path) {
    std::optional<Key> key(std::in_place);
    if (auto drawn = randomBytes(key->bytes.data(), kKeyBytes); !drawn) return fail(std::move(drawn.error()));
    auto suffix = detail::randomSuffix();
    if (!suffix) return fail(std::move(suffix.error()));
    const std::string temp = dir + "/.key-" + *suffix;
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(systemError(errno, "Could not create", temp));
    struct Cleanup {
        const std::string& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temp};

    const std::string_view bytes(reinterpret_cast<const char*>(key->bytes.data()), kKeyBytes);
    if (auto ok = detail::writeAll(fd.get(), bytes, temp); !ok) return fail(std::move(ok.error()));
    if (::fsync(fd.get()) != 0) return fail(systemError(errno, "Could not flush", temp));
    if (auto ok = fd.close(); !ok) return fail(systemError(ok.error().code().value(), "Could not close", temp));
    if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return std::optional<Key>();
        return fail(systemError(errno, "Could not create the key file", path));
    }
    if (auto ok = detail::syncDirectory(dir); !ok) return fail(std::move(ok.error()));
    return key;
}

// Unprotecting also comes through here, so a lost key file is replaced by a new random key, and
// the old blob then fails its tag check as damaged.
Result<Key> userKey(const std::string& dir) {
    const std::string path = dir + "/" + std::string(kKeyFile);
    // Two rounds: a lost race to create means the winner's key is there now.
    for (int round = 0; round < 2; ++round) {
        auto existing = readKey(path);
        if (!existing) return fail(std::move(existing.error()));
        if (*existing) return std::move(**existing);
        auto made = createKey(dir, path);
        if (!made) return fail(std::move(made.error()));
        if (*made) return std::move(**made);
    }
    // Reached when both rounds found no key file to read, yet link reported one as existing.
    return fail(badKeyFile(path, "keeps disappearing"));
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Error cryptoFailure() { return Error("The saved connection could not be protected"); }

Result<std::vector<uint8_t>> seal(const Key& key, std::span<const uint8_t> plain) {
    std::vector<uint8_t> out(kOverhead + plain.size());
    out[0] = kVersion;
    uint8_t* nonce = out.data() + 1;
    uint8_t* body = nonce + kNonceBytes;
    uint8_t* tag = body + plain.size();
    if (auto drawn = randomBytes(nonce, kNonceBytes); !drawn) return fail(std::move(drawn.error()));
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1)
        return fail(cryptoFailure());
    return out;
}

Result<std::vector<uint8_t>> unseal(const Key& key, std::span<const uint8_t> blob) {
    // The size test must come first: it keeps blob[0] and the pointers below in range, and the
    // subtraction for bodySize from wrapping.
    if (blob.size() < kOverhead || blob[0] != kVersion) return fail(damaged());
    const uint8_t* nonce = blob.data() + 1;
    const uint8_t* body = nonce + kNonceBytes;
    const size_t bodySize = blob.size() - kOverhead;
    std::array<uint8_t, kTagBytes> tag{};
    std::copy_n(body + bodySize, kTagBytes, tag.begin());

    std::vector<uint8_t> plain(bodySize);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) == 1 &&
              (bodySize == 0 ||
               EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(bodySize)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
    if (ok) {
        int tail = 0;
        // This call compares the tag. Until it succeeds, the bytes in plain are unauthenticated
        // and must not be used.
        ok = EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
    }
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(damaged());
    }
    return plain;
}

}  // namespace

Result<std::string> statePath() {
    auto dir = directory();
    if (!dir) return dir;
    return std::move(*dir) + "/" + std::string(kFile);
}

// The limit applies to the input of either direction. A plaintext of 65507 bytes seals to exactly
// 65536, while a longer one is sealed here but then refused by save.
Result<std::vector<uint8_t>> crypt(std::span<const uint8_t> data, bool protect) {
    if (data.empty() || data.size() > kMaxSavedBytes) return fail(Error(std::string(kInvalidSavedConnection)));
    auto dir = directory();
    if (!dir) return fail(std::move(dir.error()));
    auto key = userKey(*dir);
    if (!key) return fail(std::move(key.error()));
    return protect ? seal(*key, data) : unseal(*key, data);
}

Status save(const remote::Settings& settings) {
    // Room for the worst case up front (every byte escaped as \u00XX), so
    // the plaintext is never reallocated and no stray copy is left behind.
    json::Writer w;
    // The extra 256 is for the JSON around the strings. A 40-byte token adds 240, six characters
    // for each byte.
    size_t room = 256;
    for (const std::string* s : {&settings.Service, &settings.DeviceID, &settings.HostToken, &settings.Name,
                                 &settings.Username, &settings.Fingerprint})
        room += 6 * s->size();
    w.out.reserve(room);
    Wipe wipe{w.out};
    json::encodeValue(w, settings);

    const auto* plain = reinterpret_cast<const uint8_t*>(w.out.data());
    auto blob = crypt({plain, w.out.size()}, true);
    if (!blob) return fail(std::move(blob.error()));
    // A blob that load would refuse must not replace a good file.
    if (blob->size() > kMaxSavedBytes) return fail(Error(std::string(kInvalidSavedConnection)));

    auto path = statePath();
    if (!path) return fail(std::move(path.error()));
    // directory() is always followed by a slash in the path, so rfind finds one and this gives the
    // directory back.
    const std::string dir = path->substr(0, path->rfind('/'));
    return detail::replaceFile(dir, kFile, ".registration-",
                               {reinterpret_cast<const char*>(blob->data()), blob->size()}, 0600);
}

Result<std::optional<remote::Settings>> load() {
    auto path = statePath();
    if (!path) return fail(std::move(path.error()));
    Fd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<remote::Settings>();
        return fail(systemError(errno, "Could not open", *path));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(systemError(errno, "Could not read", *path));
    // An early refusal by size, before reading; an empty file still passes here.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxSavedBytes))
        return fail(Error(std::string(kInvalidSavedConnection)));

    auto bytes = detail::readAtMost(fd.get(), kMaxSavedBytes + 1);
    if (!bytes) return fail(systemError(bytes.error().code().value(), "Could not read", *path));
    // crypt refuses both an empty file and one that grew past the limit.
    auto plain = crypt({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, false);
    if (!plain) return fail(std::move(plain.error()));
    // text below is a view into this buffer, so it must stay alive until decoding is done.
    Wipe wipe{*plain};

    remote::Settings settings;
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (auto ok = json::decode(text, settings); !ok) {
        // Decoding may have filled in the token before it failed.
        OPENSSL_cleanse(settings.HostToken.data(), settings.HostToken.size());
        return fail(std::move(ok.error()));
    }
    return std::optional<remote::Settings>(std::move(settings));
}

// The key file stays, so a later save uses the same key again.
Status removeLocal() {
    auto path = statePath();
    if (!path) return fail(std::move(path.error()));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(systemError(errno, "Could not delete", *path));
    return {};
}

}  // namespace fenn::host
