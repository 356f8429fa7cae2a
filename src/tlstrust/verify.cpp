#include "tlstrust/verify.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/host_port.hpp"
#include "tlstrust/openssl_ptr.hpp"
#include "tlstrust/system_roots.hpp"

namespace tlstrust {
namespace {

// The name to check: a bracketed IPv6 literal given without port is still an address.
std::string verifyName(std::string_view host) {
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (common::IsIpLiteral(inner)) return inner;
  }
  return std::string(host);
}

bool isMd5Based(int sig_nid) {
  int md_nid = NID_undef;
  int pkey_nid = NID_undef;
  if (OBJ_find_sigid_algs(sig_nid, &md_nid, &pkey_nid) == 0) return false;
  return md_nid == NID_md5 || md_nid == NID_md5_sha1 || md_nid == NID_md4 || md_nid == NID_md2;
}

}  // namespace

RootPool MakeRootPool(std::span<X509* const> roots) {
  RootPool pool(X509_STORE_new(), X509_STORE_free);
  for (X509* cert : roots) X509_STORE_add_cert(pool.get(), cert);
  return pool;
}

std::string hostName(std::string_view address) {
  const auto split = common::SplitHostPort(address);
  return std::string(split ? split->host : address);
}

std::optional<common::Error> verifyChain(std::span<X509* const> certs, std::string_view host,
                                         const RootPool& roots) {
  if (certs.empty()) return common::Error("the server sent no certificate");
  // Leave no trace in the error queue of the handshake that called us.
  ERR_set_mark();
  struct PopMark {
    ~PopMark() { ERR_pop_to_mark(); }
  } pop_mark;

  X509_STORE* store = roots.get();
  X509StorePtr system_store;
  if (store == nullptr) {
    system_store = SystemRoots();
    if (!system_store) return common::Error("cannot load the system's trusted certificates");
    store = system_store.get();
  }
  X509StackPtr intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(intermediates.get(), certs[i]);

  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, certs[0], intermediates.get()) != 1) {
    return common::Error("cannot set up certificate verification");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Rejects MD5 and SHA-1 signatures and weak keys below the trust anchor, as TLS clients do.
  X509_VERIFY_PARAM_set_auth_level(param, 1);
  const std::string name = verifyName(host);
  if (common::IsIpLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else if (!name.empty()) {
    // DNS names only, as current browsers do: the subject's common name is no host name.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  }
  const int ok = X509_verify_cert(ctx.get());
  if (ok == 1) {
    // An empty host cannot be matched by any certificate; OpenSSL would skip the check.
    if (name.empty())
      return common::Error(X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));
    return std::nullopt;
  }
  const int err = X509_STORE_CTX_get_error(ctx.get());
  if (err == X509_V_OK) return common::Error("certificate verification failed");
  return common::Error(X509_verify_cert_error_string(err));
}

bool selfSigned(X509* cert) {
  const unsigned char* issuer_der = nullptr;
  const unsigned char* subject_der = nullptr;
  std::size_t issuer_len = 0;
  std::size_t subject_len = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(cert), &issuer_der, &issuer_len) != 1 ||
      X509_NAME_get0_der(X509_get_subject_name(cert), &subject_der, &subject_len) != 1) {
    return false;
  }
  // Byte for byte: X509_NAME_cmp would ignore case and spaces.
  if (issuer_len != subject_len || std::memcmp(issuer_der, subject_der, issuer_len) != 0) {
    return false;
  }
  // X509_verify still accepts MD5, so that is refused here by name.
  if (isMd5Based(X509_get_signature_nid(cert))) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return false;
  ERR_set_mark();
  const bool ok = X509_verify(cert, key) == 1;
  ERR_pop_to_mark();
  return ok;
}

std::string issuerCommonName(const X509* cert) {
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(issuer, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, last));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace tlstrust
