// murmurino-server behind a real nginx that terminates TLS with a certificate from an authority
// the clients trust, and what --trusted-proxy makes of the clients' addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ops_tools.hpp"
#include "server_process.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "tools.hpp"
#include "ws_client.hpp"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// nginx in front of the plain-WebSocket server on `backend`, as the manual page shows it:
// TLS 1.3 allowed, the upgrade headers passed on, the client's address added to
// X-Forwarded-For, a read time-out above the ping interval. Its files stay in `dir`.
struct Nginx {
  std::unique_ptr<testsupport::Process> process;
  int port = 0;
};

Nginx startNginx(const std::string& program, const std::string& dir, int backend) {
  Nginx n;
  for (int attempt = 0; attempt < 5 && !n.port; ++attempt) {
    const int port = FreePort();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n"
        << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
        << "    ssl_certificate " << dir << "/chain.pem;\n"
        << "    ssl_certificate_key " << dir << "/key.pem;\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    location /ws {\n      proxy_pass http://127.0.0.1:" << backend << ";\n"
        << "      proxy_http_version 1.1;\n"
        << "      proxy_set_header Upgrade $http_upgrade;\n"
        << "      proxy_set_header Connection $connection_upgrade;\n"
        << "      proxy_set_header Host $host;\n"
        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        << "      proxy_read_timeout 120s;\n      proxy_buffering off;\n    }\n  }\n}\n";
    n.process = std::make_unique<testsupport::Process>(testsupport::Spawn{
        program, {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, {}});
    // Listening once a TLS handshake completes; an nginx that lost the port race has ended.
    for (int i = 0; i < 100; ++i) {
      if (WsClient::Connect(port, true)) {
        n.port = port;
        break;
      }
      if (n.process->Wait(100ms)) break;
    }
  }
  return n;
}

struct Authority {
  testsupport::Key key = testsupport::Key::GenerateEc();
  testsupport::Cert cert;
};

// A test authority, and a certificate for 127.0.0.1 it signed, written where nginx reads them.
Authority writePki(const std::string& dir) {
  Authority ca;
  ca.cert = testsupport::IssueSelfSigned(
      ca.key, {.common_name = "murmurino test authority", .is_ca = true});
  const auto leaf_key = testsupport::Key::GenerateEc();
  const auto leaf = testsupport::Issue(
      leaf_key,
      {.common_name = "127.0.0.1", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}},
      ca.cert, ca.key);
  testsupport::WriteFile(dir + "/chain.pem", leaf.Pem() + ca.cert.Pem());
  testsupport::WriteFile(dir + "/key.pem", leaf_key.Pem());
  testsupport::WriteFile(dir + "/ca.pem", ca.cert.Pem(), 0644);
  return ca;
}

// The status of an upgrade sent from `source` to `port` with these X-Forwarded-For lines.
// The connection is kept open in `keep`.
int upgradeFrom(std::vector<std::unique_ptr<WsClient>>& keep, int port, bool tls,
                const std::string& source, const std::string& alias,
                const std::string& forwarded_for = {}) {
  auto& c = keep.emplace_back(WsClient::Connect(port, tls, false, source));
  if (!c) return -1;
  std::string request = "GET " + Target(alias, "r", true) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!forwarded_for.empty()) request += "X-Forwarded-For: " + forwarded_for + "\r\n";
  request += "\r\n";
  if (!c->SendRaw(request)) return -1;
  return c->ReadAnswer().status;
}

std::string source(int i) {
  return "127.0.0." + std::to_string(i);
}

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = opstest::FindProgram("nginx");
    if (program_.empty()) GTEST_SKIP() << "nginx is not installed: run scripts/install-deps";
    writePki(dir_.Path());
  }
  // A server with these flags and an nginx in front of it.
  void start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--no-tls");
    server_ = StartServer(flags, config_.Path());
    nginx_ = startNginx(program_, dir_.Path(), server_.port);
    ASSERT_NE(nginx_.port, 0) << nginx_.process->Err() << readLog();
  }
  std::string readLog() const {
    std::ifstream in(dir_.Path() + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string program_;
  TempDir dir_, config_;
  RunningServer server_;
  Nginx nginx_;
};

TEST_F(BehindNginx, TheClientTrustsTheAuthorityAndTalksThroughIt) {
  start({});
  auto watcher = WsClient::Connect(server_.port, false);
  ASSERT_TRUE(watcher);
  ASSERT_EQ(watcher->Upgrade(Target("watcher", "r")).status, 101);
  EXPECT_EQ(watcher->Next()->payload, "you joined as watcher; nobody else is here yet");

  TempDir home;
  testsupport::Spawn spawn{testsupport::MurmurinoPath(),
                           {"--server", "127.0.0.1:" + std::to_string(nginx_.port), "--room", "r",
                            "--alias", "viaproxy"},
                           {}};
  spawn.env["XDG_CONFIG_HOME"] = home.Path();
  spawn.env["HOME"] = home.Path();
  spawn.env["SSL_CERT_FILE"] = dir_.Path() + "/ca.pem";
  const auto run = testsupport::RunToEnd(spawn, "hello through nginx\n", 60s);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no first-use notice for a certificate the authority signed";
  const auto heard = watcher->Next(20s);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->payload, "viaproxy: hello through nginx");
}

TEST_F(BehindNginx, TrustedItCountsEachClientByItsOwnAddress) {
  start({"--max-conns-per-addr", "4", "--trusted-proxy", "127.0.0.1"});
  std::vector<std::unique_ptr<WsClient>> clients;
  // Twenty clients, each from an address of its own, all through the one proxy.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(upgradeFrom(clients, nginx_.port, true, source(i + 2), "c" + std::to_string(i)), 101)
        << i;
  // One of them may still open four at once, and no more.
  std::vector<std::unique_ptr<WsClient>> more;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(upgradeFrom(more, nginx_.port, true, source(2), "m" + std::to_string(i)), 101);
  EXPECT_EQ(upgradeFrom(more, nginx_.port, true, source(2), "m3"), 429);

  // Straight to the server, a client's own X-Forwarded-For is ignored: each line below names
  // another address, yet all count as the one they come from.
  std::vector<std::unique_ptr<WsClient>> direct;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(upgradeFrom(direct, server_.port, false, source(50), "d" + std::to_string(i),
                          "198.51.100." + std::to_string(i + 1)),
              i < 4 ? 101 : 429)
        << i;
}

TEST_F(BehindNginx, UntrustedEveryClientLooksLikeTheProxy) {
  start({"--max-conns-per-addr", "4"});
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(upgradeFrom(clients, nginx_.port, true, source(i + 2), "c" + std::to_string(i)),
              i < 4 ? 101 : 429)
        << i;
}

}  // namespace
}  // namespace servertest
