#include "net/tls_setup.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>

namespace {

TEST(TlsHandshakeError, NamesTheCauseAndShowsLibraryTextsEscaped) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  const auto hook = [](const std::vector<std::string>&) -> std::optional<common::Error> {
    return std::nullopt;
  };
  const struct {
    bool not_tls;
    bool with_hook;
    std::optional<common::Error> hook_error;
    std::string fallback;
    std::string message;
  } cases[] = {
      {true,
       false,
       {},
       "wrong version number",
       "tls: first record does not look like a TLS handshake"},
      {false, true, common::Error("the key changed"), "x", "the key changed"},
      {false, false, {}, "tlsv1 alert unknown ca", "tls: handshake failed: tlsv1 alert unknown ca"},
      {false,
       true,
       {},
       "peer said \x1b]0;owned\x07\r\xc2\x9b"
       "2J",
       "tls: handshake failed: peer said \\x1b]0;owned\\x07\\x0d\\u009b2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    net::TlsWatch watch;
    watch.not_tls = c.not_tls;
    if (c.with_hook) watch.hook = hook;
    watch.hook_error = c.hook_error;
    EXPECT_EQ(net::TlsHandshakeError(ssl.get(), watch, c.fallback).Message(), c.message);
  }
}

}  // namespace
