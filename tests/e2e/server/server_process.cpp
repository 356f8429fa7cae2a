#include "server_process.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace servertest {

std::string ServerPath() {
  return MURMURINO_SERVER_BIN;
}

RunningServer StartServer(const std::vector<std::string>& args, const std::string& config_home) {
  testsupport::Spawn spawn;
  spawn.program = ServerPath();
  spawn.args = {"--listen", "127.0.0.1:0"};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.env["XDG_CONFIG_HOME"] = config_home;
  // The history database too stays in the test's own directory.
  spawn.env["XDG_STATE_HOME"] = config_home;
  RunningServer s;
  s.process = std::make_unique<testsupport::Process>(spawn);
  const bool tls = std::find(args.begin(), args.end(), "--no-tls") == args.end();
  const bool ready = s.process->WaitForOut(tls ? ")\n" : "/ws\n", std::chrono::seconds(30));
  EXPECT_TRUE(ready) << s.process->Out() << s.process->Err();
  const std::string out = s.process->Out();
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(listening on wss?://127\.0\.0\.1:(\d+)/ws)")))
    s.port = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex(R"(key fingerprint (SHA256:\S+))")))
    s.fingerprint = m[1];
  EXPECT_NE(s.port, 0) << out;
  return s;
}

std::string PlainErr(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    auto end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + at, end - at);
    if (!line.starts_with("ts=")) out += line;
    at = end;
  }
  return out;
}

std::unique_ptr<WsClient> Join(const RunningServer& s, std::string_view alias,
                               std::string_view room, bool pipe, bool tls) {
  auto c = WsClient::Connect(s.port, tls);
  EXPECT_TRUE(c);
  if (!c) return c;
  const auto a = c->Upgrade(Target(alias, room, pipe));
  EXPECT_EQ(a.status, 101) << alias << ": " << a.head << a.body;
  return c;
}

std::string Next(WsClient& c, std::chrono::milliseconds timeout) {
  const auto f = c.Next(timeout);
  if (!f) return "<time-out>";
  if (f->opcode == -1) return "<end>";
  if (f->opcode == 0x8) return "<close " + std::to_string(f->CloseCode()) + ">";
  if (f->opcode != 0x1) return "<opcode " + std::to_string(f->opcode) + ">";
  return f->payload;
}

}  // namespace servertest
