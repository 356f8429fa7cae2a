/*
 * Names a certificate's public key by hashing its encoded form and writing the digest as base64
 * text.
 */
#include "common/key_fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>

namespace common {

std::optional<std::string> KeyFingerprint(const X509* cert) {
  // The encoding kept from the parsed certificate, tag and length included.
  unsigned char* spki = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, hence the OPENSSL_free after
  // hashing.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  if (len <= 0) return std::nullopt;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(spki, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(spki);

  // 32 digest bytes make 4 * 11 = 44 characters, plus the NUL that EVP_EncodeBlock writes. The
  // last character is one "=" of padding.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), SHA256_DIGEST_LENGTH);
  std::string text(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace common
