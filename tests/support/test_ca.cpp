/*
 * Builds X.509 certificates with OpenSSL: a self-signed CA and the server certificates it signs.
 * Both go through makeCert, which fills in the fields, adds the extensions and signs; create calls
 * it without an issuer, issue with the CA's certificate and key. The CA key stays in memory, while
 * the certificates and the server keys are written as PEM files into one temporary directory. The
 * destructor deletes that directory, so the paths handed out are good only while the TestCA lives.
 */
#include "support/test_ca.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace fenn::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Error sslError(const std::string& what) { return Error("test CA: " + what + " failed"); }

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// The context names the certificates that computed values come from: "hash" is derived from the
// subject's public key, "keyid:always" from the issuer's key identifier. The public key must
// therefore be set on the certificate before this runs.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy (-1 appends it), so ext is still owned here and is freed on
    // success and failure alike.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `commonName`, signed by `signer`
// (self-signed when `issuer` is null).
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* signer,
              const std::vector<std::pair<int, std::string>>& extensions) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509* c = cert.get();
    BIGNUM* serial = BN_new();
    // BN_to_ASN1_INTEGER writes straight into the certificate's own serial field. A random number
    // of at most 63 bits stays positive and fits in eight bytes.
    const bool serialOk = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                          BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c)) != nullptr;
    BN_free(serial);
    X509_NAME* name = X509_get_subject_name(c);
    // The chain runs in order and stops at the first failure. The CN has to be added before the
    // last step, which copies the subject name as issuer when self-signed. Version 2 is how X.509
    // encodes v3, which extensions require. Validity starts an hour ago, to absorb small clock
    // differences, and ends two days ahead.
    const bool ok = serialOk && X509_set_version(c, 2) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600) != nullptr && X509_set_pubkey(c, key) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                               0) == 1 &&
                    X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
    if (!ok) return nullptr;
    for (const auto& [nid, value] : extensions) {
        if (!addExtension(c, issuer != nullptr ? issuer : c, nid, value)) return nullptr;
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(c, signer, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// A non-null cert selects the certificate; otherwise the key is written, without a passphrase.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr) return false;
    const bool ok = cert != nullptr ? PEM_write_bio_X509(bio, cert) == 1
                                    : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return BIO_free(bio) == 1 && ok;
}

}  // namespace

struct TestCA::Keys {
    Key key;
    Cert cert;
};

Result<std::unique_ptr<TestCA>> TestCA::create(const std::string& commonName) {
    std::unique_ptr<TestCA> ca(new TestCA());
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "fenn-ca-XXXXXX").string();
    // mkdtemp replaces the X's in pattern with the name it chose. Storing that in dir_ straight
    // away lets the destructor remove the directory if a later step fails.
    if (ec || mkdtemp(pattern.data()) == nullptr) return fail(Error("test CA: cannot make a temporary directory"));
    ca->dir_ = pattern;
    ca->keys_ = std::make_unique<Keys>();
    ca->keys_->key = newKey();
    if (!ca->keys_->key) return fail(sslError("key generation"));
    ca->keys_->cert = makeCert(ca->keys_->key.get(), commonName, nullptr, ca->keys_->key.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
    if (!ca->keys_->cert) return fail(sslError("CA certificate"));
    ca->caFile_ = ca->dir_ + "/ca.pem";
    if (!writePem(ca->caFile_, ca->keys_->cert.get(), nullptr)) return fail(sslError("writing the CA certificate"));
    return ca;
}

// dir_ is still empty when create failed before making the directory.
TestCA::~TestCA() {
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

Result<CertFiles> TestCA::issue(const std::vector<std::string>& names) {
    std::string san;
    for (const auto& name : names) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(name, ec);
        if (!san.empty()) san += ",";
        san += (ec ? "DNS:" : "IP:") + name;
    }
    Key key = newKey();
    if (!key) return fail(sslError("key generation"));
    std::vector<std::pair<int, std::string>> extensions{{NID_basic_constraints, "critical,CA:FALSE"},
                                                        {NID_key_usage, "critical,digitalSignature"},
                                                        {NID_ext_key_usage, "serverAuth"},
                                                        {NID_authority_key_identifier, "keyid:always"}};
    if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
    Cert cert = makeCert(key.get(), names.empty() ? "server" : names.front(), keys_->cert.get(), keys_->key.get(),
                         extensions);
    if (!cert) return fail(sslError("server certificate"));
    // The counter gives each certificate its own files, server-1.pem and server-1.key first, so
    // earlier ones are not overwritten.
    const std::string base = dir_ + "/server-" + std::to_string(++issued_);
    CertFiles files{base + ".pem", base + ".key"};
    if (!writePem(files.certFile, cert.get(), nullptr) || !writePem(files.keyFile, nullptr, key.get())) {
        return fail(sslError("writing the server certificate"));
    }
    return files;
}

// The final 1 replaces a value already set. The file goes away with the CA, so contexts must load
// it before then.
void TestCA::trustProcessWide() const { setenv("SSL_CERT_FILE", caFile_.c_str(), 1); }

}  // namespace fenn::test
