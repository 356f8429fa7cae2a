#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/conn/tls_context.hpp"
#include "server/conn/tls_engine.hpp"
#include "support/pki.hpp"

namespace server::conn {

// A server identity for 127.0.0.1 and localhost, and a client context that trusts only it.
struct TestPki {
  TestPki() {
    using testsupport::CertSpec;
    key = testsupport::Key::GenerateEc();
    cert = testsupport::IssueSelfSigned(key, CertSpec{.common_name = "localhost",
                                                      .dns_names = {"localhost"},
                                                      .ip_addresses = {"127.0.0.1"}});
    auto made = TlsContext::FromPem(cert.Pem(), key.Pem());
    if (!made) throw std::runtime_error(made.error().Message());
    server = std::move(*made);
  }

  // A client context that verifies the server and allows at most `max_version`.
  std::shared_ptr<SSL_CTX> ClientContext(int max_version = TLS1_3_VERSION,
                                         int min_version = 0) const {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert.get());
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (min_version != 0) {
      // Older protocols than the library's own floor need the lowest security level.
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_min_proto_version(ctx.get(), min_version);
    }
    return ctx;
  }

  testsupport::Key key;
  testsupport::Cert cert;
  TlsContext server;
};

// An OpenSSL client over memory BIOs: what it writes is taken out, what it reads is put in.
class MemoryClient {
 public:
  explicit MemoryClient(const std::shared_ptr<SSL_CTX>& ctx) : ctx_(ctx) {
    ssl_ = SSL_new(ctx.get());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    SSL_set1_host(ssl_, "localhost");
  }
  ~MemoryClient() { SSL_free(ssl_); }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // Runs the handshake as far as the input allows; true once it is done.
  bool Step() {
    ERR_clear_error();
    return SSL_do_handshake(ssl_) == 1;
  }
  // The ciphertext the client wrote since the last call.
  std::string Take() {
    std::string out(BIO_ctrl_pending(out_), '\0');
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  void Give(std::string_view ciphertext) {
    if (!ciphertext.empty()) BIO_write(in_, ciphertext.data(), static_cast<int>(ciphertext.size()));
  }
  void Write(std::string_view plaintext) {
    while (!plaintext.empty()) {
      const int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
      if (n <= 0) throw std::runtime_error("client write failed");
      plaintext.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // All plaintext readable now; `closed` tells whether close_notify came.
  std::string Read(bool* closed = nullptr) {
    std::string out;
    char buf[16384];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (closed != nullptr) *closed = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
      return out;
    }
  }
  SSL* get() const { return ssl_; }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// Feeds `ciphertext` to `engine` in full, with an output buffer of `out_size`, and returns
// the plaintext; the last status is left in `status`.
inline std::string FeedAll(TlsEngine& engine, std::string_view ciphertext, std::size_t out_size,
                           TlsStatus* status = nullptr) {
  std::string plain;
  std::vector<char> out(out_size);
  for (;;) {
    const TlsFeed r = engine.Feed(ciphertext, out);
    plain.append(out.data(), r.produced);
    ciphertext.remove_prefix(r.consumed);
    if (status != nullptr) *status = r.status;
    if (r.status != TlsStatus::kOk || !r.more) {
      if (r.status == TlsStatus::kOk) {
        EXPECT_TRUE(ciphertext.empty()) << "input left unread";
      }
      return plain;
    }
  }
}

// Takes everything the engine has to send.
inline std::string Drain(TlsEngine& engine) {
  std::string out(engine.Output());
  engine.Consume(out.size());
  return out;
}

// Runs the handshake between `client` and `engine` to its end (both sides).
inline void Handshake(MemoryClient& client, TlsEngine& engine) {
  for (int round = 0; round < 10; ++round) {
    const bool client_done = client.Step();
    const std::string hello = client.Take();
    FeedAll(engine, hello, 4096);
    client.Give(Drain(engine));
    if (client_done && engine.Phase() == TlsPhase::kOpen && hello.empty()) return;
  }
  FAIL() << "handshake did not finish: engine " << engine.ErrorText();
}

}  // namespace server::conn
