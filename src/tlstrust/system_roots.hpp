#pragma once

#include "tlstrust/openssl_ptr.hpp"

namespace tlstrust {

// The system's trusted roots, found where OpenSSL's default paths look (SSL_CERT_FILE,
// SSL_CERT_DIR, the default store), except that the bundle file is decoded on demand: only the
// certificates whose subject a verification asks for. Decoding a whole distribution bundle takes
// tens of milliseconds, paid on every connection, while a verification needs one or two roots.
X509StorePtr SystemRoots();

}  // namespace tlstrust
