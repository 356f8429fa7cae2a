#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace server::config {

// What the server presents in TLS.
struct Identity {
  std::string chain_pem;  // its certificate first
  std::string key_pem;
  std::string fingerprint;  // of the first certificate's key, "SHA256:" + 43 characters
  std::string key_path;     // where the key was read from
};

// The server's own directory: `chosen` when given, else under the user's configuration
// directory ($XDG_CONFIG_HOME/murmurino-server, else ~/.config/murmurino-server). Missing
// levels are made with mode 0700.
common::Result<std::string> StateDir(const std::string& chosen = {});

// The key in `dir`/key.pem (made once, mode 0600, then reused) and a fresh self-signed
// certificate for it. The certificate is made at every start: clients trust the key, so its
// dates never need renewing.
common::Result<Identity> GeneratedIdentity(const std::string& dir);

// A certificate chain and key given by the operator, as PEM files.
common::Result<Identity> FileIdentity(const std::string& cert_path, const std::string& key_path);

// "SHA256:" and the unpadded base64 of the SHA-256 of the first certificate's DER
// SubjectPublicKeyInfo.
common::Result<std::string> FingerprintOfPem(std::string_view pem);

}  // namespace server::config
