/*
 * Makes keys and X.509 certificates in memory with OpenSSL and hands them out as PEM, DER or
 * files. Both issuing functions go through make(), which fills in the fields, adds the extensions
 * and signs last; a null issuer there means self-signed. Keys and certificates sit in shared_ptrs
 * with OpenSSL's free functions as deleters, so copies share one object.
 */
#include "support/pki.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace testsupport {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

// Takes ownership of `bio`. The bytes are copied out before BIO_free, because the pointer from
// BIO_get_mem_data points into the BIO's own buffer.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Values such as "hash" and "keyid:always" are computed from the certificates in the context, so
// `cert` needs its public key before this is called.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // -1 appends. The certificate stores a copy, so `ext` still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

const EVP_MD* digestOf(CertSpec::Digest d) {
  switch (d) {
    case CertSpec::Digest::kSha1:
      return EVP_sha1();
    case CertSpec::Digest::kMd5:
      return EVP_md5();
    case CertSpec::Digest::kSha256:
      break;
  }
  return EVP_sha256();
}

std::shared_ptr<X509> make(const Key& key, const CertSpec& spec, X509* issuer,
                           const Key& issuer_key) {
  // Shared by the whole process, so certificates get distinct serial numbers (1000, 1001, ...)
  // even when issued from several threads.
  static std::atomic<long> serial{1000};
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Offsets from now in seconds: the default -1 gives -86400, a start one day ago. A negative
  // not_after_days makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(spec.not_before_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(spec.not_after_days) * 86400);
  X509_set_pubkey(c, key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer != nullptr ? issuer : c;
  // The subject identifier must come first: the authority identifier is copied from the issuer's,
  // and for a self-signed certificate the issuer is `c` itself.
  addExt(c, ext_issuer, NID_subject_key_identifier, "hash");
  addExt(c, ext_issuer, NID_authority_key_identifier, "keyid:always");
  if (spec.is_ca) {
    addExt(c, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(c, ext_issuer, NID_basic_constraints, "CA:FALSE");
    if (spec.server_auth) addExt(c, ext_issuer, NID_ext_key_usage, "serverAuth");
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(c, ext_issuer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(c, issuer_key.get(), digestOf(spec.digest)) > 0, "sign");
  return cert;
}

}  // namespace

Key Key::GenerateEc() {
  Key k;
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(k.key_ != nullptr, "EC key");
  return k;
}

Key Key::GenerateRsa(int bits) {
  Key k;
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
               EVP_PKEY_free);
  check(k.key_ != nullptr, "RSA key");
  return k;
}

std::string Key::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

std::string Cert::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_.get());
  return bioText(bio);
}

std::string Cert::Der() const {
  unsigned char* buf = nullptr;
  // With a null `buf`, i2d_X509 allocates the output itself, which is why OPENSSL_free has to
  // release it.
  const int n = i2d_X509(cert_.get(), &buf);
  check(n > 0, "der");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

Cert IssueSelfSigned(const Key& key, const CertSpec& spec) {
  Cert c;
  c.cert_ = make(key, spec, nullptr, key);
  return c;
}

Cert Issue(const Key& subject_key, const CertSpec& spec, const Cert& issuer,
           const Key& issuer_key) {
  Cert c;
  c.cert_ = make(subject_key, spec, issuer.get(), issuer_key);
  return c;
}

// `mode` is reduced by the umask and applies only when the file is created; an existing file keeps
// its permissions. A short write counts as a failure.
void WriteFile(const std::string& path, const std::string& content, int mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  check(fd >= 0, "open");
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  check(ok, "write");
}

}  // namespace testsupport
