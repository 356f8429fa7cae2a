/*
 * Builds a server-side SSL_CTX from PEM text held in memory. FromPem applies the shared settings,
 * then loads the chain, then the key, which is checked against the leaf already in place; the
 * first failure ends the build. OpenSSL's error queue is emptied at the start so that a reported
 * reason belongs to this call.
 */
#include "server/conn/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "server/conn/tls_engine.hpp"

namespace server::conn {
namespace {

common::Result<void> failure(std::string_view what) {
  // The oldest queued error is taken as the cause, and the rest are dropped so they cannot colour
  // later calls on this thread.
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return common::Fail("TLS set-up: " + std::string(what) +
                      (reason != nullptr ? std::string(": ") + reason : std::string()));
}

// The BIO reads the caller's bytes in place, so `pem` must outlive it.
std::unique_ptr<BIO, decltype(&BIO_free)> memory(std::string_view pem) {
  return {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free};
}

common::Result<void> useChain(SSL_CTX* ctx, std::string_view chain_pem) {
  const auto bio = memory(chain_pem);
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return failure("no certificate in the chain");
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference, so ours is released whether or not the call succeeded.
  X509_free(leaf);
  if (used != 1) return failure("certificate not usable");
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      // add0 takes ownership only on success; a refused certificate is still ours to free.
      X509_free(next);
      return failure("chain certificate not usable");
    }
  }
  // The loop ends at the end of the text, which OpenSSL reports as "no start line".
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return {};
  }
  // Any other last error, such as a damaged later block, rejects the whole chain.
  return failure("bad certificate chain");
}

common::Result<void> useKey(SSL_CTX* ctx, std::string_view key_pem) {
  const auto bio = memory(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return failure("no private key");
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return failure("the key does not match the certificate");
  return {};
}

}  // namespace

common::Result<TlsContext> TlsContext::FromPem(std::string_view chain_pem,
                                               std::string_view key_pem) {
  ERR_clear_error();
  TlsContext out;
  out.ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!out.ctx_) return std::unexpected(failure("no context").error());
  PrepareContext(out.ctx_.get());
  if (auto r = useChain(out.ctx_.get(), chain_pem); !r) return std::unexpected(r.error());
  if (auto r = useKey(out.ctx_.get(), key_pem); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace server::conn
