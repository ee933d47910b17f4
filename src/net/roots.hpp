// The trusted roots TLS clients verify servers against: the system's.
#pragma once

#include <openssl/ssl.h>

namespace fenn::net {

// Loads the system's trusted root certificates into `context`; false when
// none could be loaded. SSL_CERT_FILE and SSL_CERT_DIR, when set, name the
// roots instead, as for any OpenSSL program.
bool loadTrustedRoots(SSL_CTX* context);

}  // namespace fenn::net
