// The server's TLS engine on arbitrary ciphertext: as a client's first bytes, or after a real
// handshake as the records that follow it. The first input byte picks the case and the size of
// the pieces the input is fed in.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/conn/tls_engine.hpp"
#include "support/pki.hpp"

namespace {

using server::conn::TlsEngine;
using server::conn::TlsPhase;
using server::conn::TlsStatus;

SSL_CTX* serverContext() {
  static SSL_CTX* const ctx = [] {
    const auto key = testsupport::Key::GenerateEc();
    const auto cert = testsupport::IssueSelfSigned(key, {.common_name = "localhost"});
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    server::conn::PrepareContext(c);
    if (SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1)
      std::abort();
    return c;
  }();
  return ctx;
}

SSL_CTX* clientContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// Feeds `in` in pieces of `piece` bytes into a small plaintext buffer; what the engine answers
// stays in its output.
void feed(TlsEngine& engine, std::string_view in, std::size_t piece) {
  char out[7];
  while (!in.empty()) {
    std::string_view chunk = in.substr(0, piece);
    in.remove_prefix(chunk.size());
    for (;;) {
      const auto r = engine.Feed(chunk, out);
      if (r.consumed > chunk.size() || r.produced > sizeof out) std::abort();
      chunk.remove_prefix(r.consumed);
      if (r.status != TlsStatus::kOk) return;
      if (!r.more) break;
    }
    if (!chunk.empty()) std::abort();  // all input taken when nothing waits
  }
}

// A real handshake with an OpenSSL client over memory BIOs.
bool handshake(TlsEngine& engine) {
  SSL* client = SSL_new(clientContext());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_set_connect_state(client);
  char buf[8192];
  for (int round = 0; round < 6 && engine.Phase() != TlsPhase::kOpen; ++round) {
    SSL_do_handshake(client);
    std::string flight;
    int n = 0;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0)
      flight.append(buf, static_cast<std::size_t>(n));
    feed(engine, flight, flight.size() + 1);
    const std::string_view answer = engine.Output();
    BIO_write(in, answer.data(), static_cast<int>(answer.size()));
    engine.Consume(answer.size());
  }
  SSL_free(client);
  ERR_clear_error();
  return engine.Phase() == TlsPhase::kOpen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  TlsEngine engine(serverContext());
  if ((mode & 1) != 0 && !handshake(engine)) std::abort();
  feed(engine, in, 1 + (mode >> 1));
  (void)engine.ErrorText();
  if (engine.Phase() == TlsPhase::kOpen) (void)engine.Write("still here");
  engine.Close();
  if (ERR_peek_error() != 0) std::abort();  // the engine leaves the error queue clean
  return 0;
}
