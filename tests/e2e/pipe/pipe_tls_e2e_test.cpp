// Pipe mode over TLS: the trust layer's notice of a first contact on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {

using testsupport::Process;
using testsupport::Spawn;
using testsupport::WsServer;
using std::chrono_literals::operator""s;

// The certificate is self-signed and the config directory starts empty, so the client has no
// record of this server and has to print its notice.
TEST(PipeE2E, FirstTlsContactNoticeComesOnceBeforeTheEcho) {
  const auto key = testsupport::Key::GenerateEc();
  testsupport::CertSpec spec;
  spec.common_name = "chat.test";
  spec.ip_addresses = {"127.0.0.1"};
  const auto cert = testsupport::IssueSelfSigned(key, spec);
  WsServer server(testsupport::TlsIdentity{cert.Pem(), key.Pem()});
  testsupport::TempDir config;
  // Both streams into one pipe, so their order shows.
  Spawn spawn;
  spawn.program = "/bin/sh";
  // The shell takes the binary's path as $0 and the rest as "$@", and exec puts the client in the
  // shell's place, so the exit status checked below is the client's own.
  spawn.args = {"-c",
                "exec \"$0\" \"$@\" 2>&1",
                testsupport::MurmurinoPath(),
                "--server",
                server.Address(),
                "--room",
                "ops",
                "--alias",
                "ci"};
  spawn.env["XDG_CONFIG_HOME"] = config.Path();
  Process run(spawn);
  const auto session = server.NextSession();
  ASSERT_TRUE(session);
  run.Write("over tls\n");
  run.CloseStdin();
  const auto message = session->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "over tls");
  EXPECT_EQ(run.Wait(10s), 0);
  const std::string out = run.Out();
  const std::string notice = "* trusting new server " + server.Address();
  // With a start of 0, rfind can match only at the beginning, so nothing may precede the notice.
  EXPECT_EQ(out.rfind(notice, 0), 0u) << out;
  EXPECT_EQ(out.find(notice, 1), std::string::npos) << out;
  // The leading newline requires the echo to begin a line after the notice.
  EXPECT_NE(out.find("\nover tls\n"), std::string::npos) << out;
}

}  // namespace
