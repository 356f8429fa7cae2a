#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A private key made for a test.
class Key {
 public:
  static Key GenerateEc();                  // P-256: fast, the default for test servers
  static Key GenerateRsa(int bits = 2048);  // needed for SHA-1 and MD5 signatures
  EVP_PKEY* get() const { return key_.get(); }
  std::string Pem() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  int not_before_days = -1;  // relative to now
  int not_after_days = 365;
  enum class Digest { kSha256, kSha1, kMd5 } digest = Digest::kSha256;
  bool server_auth = true;  // extended key usage serverAuth (leaves only)
};

// A certificate made for a test.
class Cert {
 public:
  X509* get() const { return cert_.get(); }
  std::string Pem() const;
  std::string Der() const;

 private:
  friend Cert IssueSelfSigned(const Key&, const CertSpec&);
  friend Cert Issue(const Key&, const CertSpec&, const Cert&, const Key&);
  std::shared_ptr<X509> cert_;
};

// Subject and issuer are the same name; signed by its own key.
Cert IssueSelfSigned(const Key& key, const CertSpec& spec);
// Signed by `issuer_key`, naming `issuer`'s subject as the issuer.
Cert Issue(const Key& subject_key, const CertSpec& spec, const Cert& issuer, const Key& issuer_key);

// Writes `content` to `path`, created with `mode` (truncated if it exists).
void WriteFile(const std::string& path, const std::string& content, int mode = 0600);

}  // namespace testsupport
