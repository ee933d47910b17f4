/*
 * Feeds bytes to an OpenSSL SHA-256 context and returns the digest as hex text. The context is
 * initialised on construction and again after each finalisation, so one hasher can digest several
 * messages in turn.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/encoding.hpp"

namespace fenn {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
    void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
    std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
    impl_->reset();
    // The buffer fits OpenSSL's largest digest; only the first n bytes, 32 here, are the result.
    return hexEncode(std::span<const uint8_t>(out.data(), n));
}

std::string Sha256::hexOf(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

}  // namespace fenn
