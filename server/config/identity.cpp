/*
 * Produces the certificate chain, private key and key fingerprint for TLS, either from a key kept
 * on disk with a new self-signed certificate or from two PEM files. GeneratedIdentity loads or
 * makes the key, parses it, signs a certificate with it and takes the fingerprint, in that order;
 * FileIdentity reads both files and checks that they match. The first step that fails ends the
 * chain with its error. The Bio, Key and Cert aliases own their OpenSSL objects, so early returns
 * free them.
 */
#include "server/config/identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/key_fingerprint.hpp"

namespace server::config {
namespace {

// Turns a C free function into a stateless deleter, so the unique_ptr needs no room for it. F must
// return void, which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Takes the oldest error in this thread's OpenSSL queue and clears the rest, so that a later
// failure does not report a leftover. With an empty queue `what` stands alone.
std::string sslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Reads errno, so call it before anything that may overwrite it, such as close or unlink.
std::string errnoText(std::string_view op, std::string_view path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer is lent from the BIO's own buffer, hence the copy into a string before the BIO is
  // freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(errnoText("open", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

common::Result<Key> parseKey(const std::string& pem, const std::string& path) {
  // The BIO reads `pem` in place without copying, so the text must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return common::Fail(sslError("read key " + path));
  return key;
}

// Writes the key so that no reader ever sees half a file, and so that two servers starting
// at once end up with the same key: the first link wins.
common::Result<void> storeKey(const std::string& pem, const std::string& path) {
  // The pid keeps servers starting at once off each other's temporary file. It lies beside the
  // target because link() cannot cross file systems.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(errnoText("create", tmp));
  std::string_view rest = pem;
  while (!rest.empty()) {
    // One call may write only part of the key; the loop cuts off what was taken and goes on with
    // the rest.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const auto err = errnoText("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::Fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const auto err = errnoText("write", tmp);
    ::unlink(tmp.c_str());
    return common::Fail(err);
  }
  // Unlike rename(), link() refuses to replace an existing file. EEXIST therefore counts as
  // success: a key is in place, though perhaps another server's. The fsync came first so that the
  // final name does not appear before the key's bytes are on disk.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved because unlink may change errno, and put back below for errnoText.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    errno = link_errno;
    return common::Fail(errnoText("create", path));
  }
  return {};
}

common::Result<std::string> loadOrMakeKey(const std::string& path) {
  struct stat st {};
  // Only a missing file leads to a new key. On any other stat failure a key may well exist, so
  // readFile decides and reports.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return readFile(path);
  Key key(EVP_EC_gen("P-256"));
  if (!key) return common::Fail(sslError("generate key"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return common::Fail(sslError("encode key"));
  if (auto stored = storeKey(bioText(bio.get()), path); !stored)
    return std::unexpected(stored.error());
  // Read back instead of returning the key just made, since another server's may have been linked
  // first.
  return readFile(path);
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, at the end for -1, so `ext` is freed here whether or not it
  // worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

common::Result<std::string> selfSignedPem(EVP_PKEY* key) {
  Cert cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return common::Fail(sslError("certificate"));
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // This name belongs to the certificate: it is filled in place and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("murmurino-server");
  // The chain stops at the first failure. Signing comes last because the signature covers
  // everything set before it. Version 2 is how X.509 writes v3, which extensions need, and the
  // start lies 24 hours back so that a client whose clock is somewhat slow still finds the
  // certificate valid.
  const bool ok =
      serial_ok && X509_set_version(cert.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return common::Fail(sslError("make certificate"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert.get())) return common::Fail(sslError("certificate"));
  return bioText(bio.get());
}

}  // namespace

common::Result<std::string> StateDir(const std::string& chosen) {
  // A service has no home of its own; its manager names a directory for it instead.
  std::filesystem::path where = chosen;
  if (chosen.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A variable that is set but empty counts as unset.
    if (xdg != nullptr && *xdg != '\0') {
      if (xdg[0] != '/') return common::Fail("path in $XDG_CONFIG_HOME is relative");
      where = xdg;
    } else if (home != nullptr && *home != '\0') {
      where = std::string(home) + "/.config";
    } else {
      return common::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    where /= "murmurino-server";
  }
  std::string dir = where.lexically_normal().string();
  // Normalizing turns "/srv/a/../b/" into "/srv/b/", and this cuts the last slash. The size check
  // keeps "/" itself.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Each missing level gets 0700; existing ones keep their mode.
  std::string partial;
  // For "/srv/x" the parts "/", "srv" and "x" make `partial` "/", then "/srv", then "/srv/x".
  for (const auto& part : std::filesystem::path(dir)) {
    partial = (std::filesystem::path(partial) / part).string();
    if (partial == "/") continue;
    // EEXIST is also what a plain file of that name gives; at the last level the S_ISDIR check
    // below catches it.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return common::Fail(errnoText("mkdir", partial));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return common::Fail(errnoText("stat", dir));
  if (!S_ISDIR(st.st_mode)) return common::Fail(fmt::format("mkdir {}: not a directory", dir));
  return dir;
}

common::Result<Identity> GeneratedIdentity(const std::string& dir) {
  Identity id;
  id.key_path = dir + "/key.pem";
  auto key_pem = loadOrMakeKey(id.key_path);
  if (!key_pem) return std::unexpected(key_pem.error());
  auto key = parseKey(*key_pem, id.key_path);
  if (!key) return std::unexpected(key.error());
  auto cert = selfSignedPem(key->get());
  if (!cert) return std::unexpected(cert.error());
  auto fp = FingerprintOfPem(*cert);
  if (!fp) return std::unexpected(fp.error());
  id.chain_pem = std::move(*cert);
  id.key_pem = std::move(*key_pem);
  id.fingerprint = std::move(*fp);
  return id;
}

common::Result<Identity> FileIdentity(const std::string& cert_path, const std::string& key_path) {
  Identity id;
  id.key_path = key_path;
  auto chain = readFile(cert_path);
  if (!chain) return std::unexpected(chain.error());
  auto key_pem = readFile(key_path);
  if (!key_pem) return std::unexpected(key_pem.error());
  auto key = parseKey(*key_pem, key_path);
  if (!key) return std::unexpected(key.error());
  Bio bio(BIO_new_mem_buf(chain->data(), static_cast<int>(chain->size())));
  // Reads just the first certificate in the file, so the server's own must come before any
  // intermediates.
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return common::Fail(sslError("read certificate " + cert_path));
  // Without this check a mismatched pair would show up only later, when TLS is set up with it.
  if (X509_check_private_key(cert.get(), key->get()) != 1)
    return common::Fail(
        fmt::format("{} does not belong to the certificate in {}", key_path, cert_path));
  auto fp = FingerprintOfPem(*chain);
  if (!fp) return std::unexpected(fp.error());
  id.chain_pem = std::move(*chain);
  id.key_pem = std::move(*key_pem);
  id.fingerprint = std::move(*fp);
  return id;
}

common::Result<std::string> FingerprintOfPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return common::Fail(sslError("read certificate"));
  auto fingerprint = common::KeyFingerprint(cert.get());
  if (!fingerprint) return common::Fail(sslError("encode public key"));
  return std::move(*fingerprint);
}

}  // namespace server::config
