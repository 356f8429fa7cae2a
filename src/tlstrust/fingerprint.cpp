/*
 * Turns a certificate, parsed or as DER bytes, into the name of its key. The DER overload goes
 * through ParseDer, which takes its own parse errors off OpenSSL's error queue again.
 */
#include "tlstrust/fingerprint.hpp"

#include <openssl/err.h>

#include "common/key_fingerprint.hpp"

namespace tlstrust {

std::string Fingerprint(const X509* cert) {
  // A key that cannot be encoded (out of memory only) gets the all-zero digest's name.
  static const std::string kNoKey = "SHA256:" + std::string(43, 'A');
  return common::KeyFingerprint(cert).value_or(kNoKey);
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
  // d2i_X509 moves p past what it read, so p short of end means trailing bytes.
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  std::string reason;
  if (cert == nullptr) {
    // Read before ERR_pop_to_mark discards the errors of this parse.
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
