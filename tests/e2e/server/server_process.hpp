#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "ws_client.hpp"

namespace servertest {

// The built murmurino-server binary.
std::string ServerPath();

// A murmurino-server listening on a free port of 127.0.0.1.
struct RunningServer {
  std::unique_ptr<testsupport::Process> process;
  int port = 0;
  std::string fingerprint;  // as printed; empty with --no-tls
};

// Starts the server with `args` (a --listen is added) and XDG_CONFIG_HOME set to
// `config_home`, and waits until it listens. Fails the current test when it does not.
RunningServer StartServer(const std::vector<std::string>& args, const std::string& config_home);

// Standard error without the logfmt event lines ("ts=... level=..."): the one-line reports
// the server writes besides them.
std::string PlainErr(const std::string& err);

// A client joined to `room` as `alias`; fails the current test when the upgrade does not
// succeed.
std::unique_ptr<WsClient> Join(const RunningServer& s, std::string_view alias,
                               std::string_view room, bool pipe = false, bool tls = false);

// The next text message, or what came instead: "<time-out>", "<end>", "<close N>", "<opcode N>".
std::string Next(WsClient& c, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace servertest
