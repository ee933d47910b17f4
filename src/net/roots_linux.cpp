#include "net/roots.hpp"

namespace fenn::net {

// OpenSSL's default paths are the distribution's store (and honour
// SSL_CERT_FILE and SSL_CERT_DIR).
bool loadTrustedRoots(SSL_CTX* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

}  // namespace fenn::net
