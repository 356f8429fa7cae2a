#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace connecttest {

// Certificates for localhost, 127.0.0.1 and extra names, under a root that the client trusts
// through SSL_CERT_FILE; a home of its own so that nothing of the user's is read or written.
class Client {
 public:
  explicit Client(std::vector<std::string> dns_names = {}) {
    using testsupport::CertSpec;
    ca_key_ = testsupport::Key::GenerateEc();
    ca_ =
        testsupport::IssueSelfSigned(ca_key_, CertSpec{.common_name = "Test Root", .is_ca = true});
    leaf_key_ = testsupport::Key::GenerateEc();
    dns_names.push_back("localhost");
    leaf_ = testsupport::Issue(
        leaf_key_,
        CertSpec{.common_name = "localhost", .dns_names = dns_names, .ip_addresses = {"127.0.0.1"}},
        ca_, ca_key_);
    ca_file_ = home_.Path() + "/ca.pem";
    testsupport::WriteFile(ca_file_, ca_.Pem());
  }

  testsupport::TlsIdentity Identity() const { return {leaf_.Pem(), leaf_key_.Pem()}; }

  // The program's environment: proxies unset unless a test sets them.
  testsupport::Spawn Spawn(std::vector<std::string> args) const {
    testsupport::Spawn s;
    s.program = testsupport::MurmurinoPath();
    s.args = std::move(args);
    s.stdin_mode = testsupport::Spawn::Stdin::kDevNull;
    s.env = {{"HOME", home_.Path()},
             {"XDG_CONFIG_HOME", home_.Path() + "/config"},
             {"USER", "alice"},
             {"SSL_CERT_FILE", ca_file_},
             {"SSL_CERT_DIR", home_.Path()}};
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"})
      s.env[v] = std::nullopt;
    return s;
  }

  testsupport::Outcome Run(std::vector<std::string> args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return testsupport::RunToEnd(Spawn(std::move(args)), {}, timeout);
  }

 private:
  testsupport::TempDir home_;
  testsupport::Key ca_key_, leaf_key_;
  testsupport::Cert ca_, leaf_;
  std::string ca_file_;
};

// The message of a fatal line ("2006/01/02 15:04:05 message\n"), or a note that it is not one.
inline std::string FatalMessage(const testsupport::Outcome& o) {
  const std::string& e = o.err;
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool ok =
      o.status == 1 && e.size() > kShape.size() && e.back() == '\n' && e.find('\n') == e.size() - 1;
  for (std::size_t i = 0; ok && i < kShape.size(); ++i)
    ok = kShape[i] == 'd' ? (e[i] >= '0' && e[i] <= '9') : e[i] == kShape[i];
  if (!ok) return "(not one fatal line: status " + std::to_string(o.status) + ", stderr " + e + ")";
  return e.substr(kShape.size(), e.size() - kShape.size() - 1);
}

}  // namespace connecttest
