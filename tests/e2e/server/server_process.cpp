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

}  // namespace servertest
