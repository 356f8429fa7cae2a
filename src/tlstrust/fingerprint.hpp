#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tlstrust {

// "SHA256:" and the unpadded base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo,
// 50 characters. It names the key, so a renewal that keeps the key keeps the Fingerprint.
std::string Fingerprint(const X509* cert);

// The Fingerprint of a DER-encoded certificate; fails only when the bytes do not parse.
common::Result<std::string> Fingerprint(std::string_view der);

// Parses one DER certificate; bytes after it are an error.
common::Result<std::shared_ptr<X509>> ParseDer(std::string_view der);

}  // namespace tlstrust
