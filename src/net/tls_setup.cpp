#include "net/tls_setup.hpp"

#include <openssl/x509v3.h>

#include "common/host_port.hpp"
#include "net/visible.hpp"

namespace net {
namespace {

std::string der(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::vector<std::string> derChain(STACK_OF(X509) * chain) {
  std::vector<std::string> out;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i)
    out.push_back(der(sk_X509_value(chain, i)));
  return out;
}

// Replaces the library's verification: the hook sees the certificates as sent, leaf first.
int verifyWithHook(X509_STORE_CTX* store, void* arg) {
  auto* watch = static_cast<TlsWatch*>(arg);
  std::optional<common::Error> refusal;
  try {
    refusal = watch->hook(derChain(X509_STORE_CTX_get0_untrusted(store)));
  } catch (const std::exception& e) {
    refusal = common::Error(std::string("tls: certificate check failed: ") + e.what());
  }
  if (!refusal) return 1;
  watch->hook_error = std::move(refusal);
  // Makes the handshake end with alert 42 (bad_certificate) rather than 46.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Sees each record header before OpenSSL judges it: a plain HTTP answer to the ClientHello shows
// as a first "record" of ASCII text.
void watchRecords(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                  void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HEADER || len < 3) return;
  auto* watch = static_cast<TlsWatch*>(arg);
  const auto* h = static_cast<const unsigned char*>(buf);
  if (h[0] < 0x14 || h[0] > 0x18 || h[1] != 3) watch->not_tls = true;
}

int appendWrite(BIO* bio, const char* data, int len) {
  if (len <= 0) return 0;
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(len));
  return len;
}

long appendCtrl(BIO*, int cmd, long, void*) {
  // The library flushes after handshake messages; everything else it may ask has no meaning here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int appendCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* appendMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "append to string");
    BIO_meth_set_write(m, appendWrite);
    BIO_meth_set_ctrl(m, appendCtrl);
    BIO_meth_set_create(m, appendCreate);
    return m;
  }();
  return method;
}

}  // namespace

void WriteRecordsInto(SSL* ssl, std::string* out) {
  BIO* bio = BIO_new(appendMethod());
  BIO_set_data(bio, out);
  // Takes the new BIO and lets go of the old write BIO, which stays the read BIO.
  SSL_set0_wbio(ssl, bio);
}

void SetUpTlsContext(SSL_CTX* ctx, const common::TlsConfig& config, TlsWatch* watch) {
  if (config.min_version != 0) SSL_CTX_set_min_proto_version(ctx, config.min_version);
  if (!config.session_cache) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Without SSL_VERIFY_PEER a failing verification would be ignored.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (config.verify) {
    watch->hook = config.verify;
    SSL_CTX_set_cert_verify_callback(ctx, verifyWithHook, watch);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
}

void SetUpTlsConnection(SSL* ssl, const std::string& server_name, bool ordinary_verification,
                        TlsWatch* watch) {
  const bool ip = common::IsIpLiteral(server_name);
  // SSL_set_tlsext_host_name is a macro with a C cast in it.
  if (!ip)
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(server_name.c_str()));
  if (ordinary_verification) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
      SSL_set1_host(ssl, server_name.c_str());
    }
  }
  SSL_set_msg_callback(ssl, watchRecords);
  SSL_set_msg_callback_arg(ssl, watch);
}

common::Error TlsHandshakeError(SSL* ssl, const TlsWatch& watch, const std::string& fallback) {
  if (watch.not_tls) return common::Error("tls: first record does not look like a TLS handshake");
  if (watch.hook_error) return *watch.hook_error;
  if (!watch.hook) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK)
      return common::Error(std::string("tls: failed to verify certificate: ") +
                           Visible(X509_verify_cert_error_string(result)));
  }
  // The library's texts may quote what the server sent, and they reach the user's terminal.
  return common::Error("tls: handshake failed: " + Visible(fallback));
}

std::string NegotiatedVersion(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION:
      return "TLS 1.3";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_VERSION:
      return "TLS 1.0";
    default:
      return SSL_get_version(ssl);
  }
}

std::vector<std::string> PeerChain(const SSL* ssl) {
  return derChain(SSL_get_peer_cert_chain(ssl));
}

}  // namespace net
