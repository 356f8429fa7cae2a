#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace server::conn {

// The TLS settings every session of the server shares: its certificate chain and key, and
// what TlsEngine relies on (PrepareContext).
class TlsContext {
 public:
  // From a PEM chain (the server's own certificate first) and its key.
  static common::Result<TlsContext> FromPem(std::string_view chain_pem, std::string_view key_pem);

  SSL_CTX* get() const { return ctx_.get(); }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

}  // namespace server::conn
