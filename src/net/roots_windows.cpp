// Windows keeps its trusted roots in the system certificate store, which
// OpenSSL does not read: each certificate of the "ROOT" store is added to
// the context's store.
#include "net/roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>

#include <openssl/x509.h>

namespace fenn::net {

bool loadTrustedRoots(SSL_CTX* context) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if ((file && *file) || (dir && *dir)) return SSL_CTX_set_default_verify_paths(context) == 1;

    HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(system, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(system, cert)) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x == nullptr) continue;
        if (X509_STORE_add_cert(store, x) == 1) ++added;
        X509_free(x);
    }
    ::CertCloseStore(system, 0);
    return added > 0;
}

}  // namespace fenn::net
