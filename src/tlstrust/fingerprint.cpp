#include "tlstrust/fingerprint.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace tlstrust {

std::string Fingerprint(const X509* cert) {
  // The encoding kept from the parsed certificate, tag and length included.
  unsigned char* spki = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  if (len > 0) SHA256(spki, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(spki);

  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), SHA256_DIGEST_LENGTH);
  std::string text(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

common::Result<std::string> Fingerprint(std::string_view der) {
  auto cert = ParseDer(der);
  if (!cert) return std::unexpected(cert.error());
  return Fingerprint(cert->get());
}

common::Result<std::shared_ptr<X509>> ParseDer(std::string_view der) {
  ERR_set_mark();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const end = p + der.size();
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  std::string reason;
  if (cert == nullptr) {
    const unsigned long code = ERR_peek_last_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    reason = text != nullptr ? text : "malformed certificate";
  }
  ERR_pop_to_mark();
  if (cert == nullptr) return common::Fail("x509: " + reason);
  if (p != end) return common::Fail("x509: trailing data after certificate");
  return cert;
}

}  // namespace tlstrust
