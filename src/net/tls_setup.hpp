#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/tls_config.hpp"

namespace net {

// What one TLS handshake learns besides its result; lives as long as the SSL object.
struct TlsWatch {
  common::VerifyHook hook;
  std::optional<common::Error> hook_error;  // the hook's refusal, carried out unchanged
  bool not_tls = false;                     // the server's first record was not TLS
};

// Sets up a client context: the configured lowest version, no session cache, and either the
// system's trusted roots or the verification hook.
void SetUpTlsContext(SSL_CTX* ctx, const common::TlsConfig& config, TlsWatch* watch);

// Sets up one connection: SNI for a host name (never for an IP literal), the name or address
// that ordinary verification checks, and the watch on the server's first record.
void SetUpTlsConnection(SSL* ssl, const std::string& server_name, bool ordinary_verification,
                        TlsWatch* watch);

// The text of a failed handshake; `fallback` is the library's own text for the failure.
common::Error TlsHandshakeError(SSL* ssl, const TlsWatch& watch, const std::string& fallback);

// From now on, the records the connection writes are appended to `out`, which must outlive the
// SSL object, for the caller to send: the library's own output path hands the socket one record
// at a time, this one a whole message's records at once. Reading is left as it was.
void WriteRecordsInto(SSL* ssl, std::string* out);

// "TLS 1.3" and the like.
std::string NegotiatedVersion(const SSL* ssl);
// The server's certificates as DER, in the order it sent them.
std::vector<std::string> PeerChain(const SSL* ssl);

}  // namespace net
