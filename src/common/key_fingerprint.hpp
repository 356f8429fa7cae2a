#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>

namespace common {

// "SHA256:" and the unpadded base64 of the SHA-256 of the certificate's DER
// SubjectPublicKeyInfo, 50 characters. It names the key, so a renewal that keeps the key keeps
// it. The server prints it and clients record and compare it: one function, so they agree.
// None when the key cannot be encoded (only out of memory).
std::optional<std::string> KeyFingerprint(const X509* cert);

}  // namespace common
