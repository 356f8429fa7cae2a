#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "support/process.hpp"

// A nats-server with JetStream for the benchmarks that need one (scripts/install-deps puts it
// in place).
namespace benchnats {

struct Nats {
  std::unique_ptr<testsupport::Process> process;  // ended with the object
  std::string address;                            // "127.0.0.1:PORT"
};

// Starts one on a free port, storing under `dir`/js; none, with a line on standard error, when
// it does not come up.
inline std::optional<Nats> Start(const std::string& dir) {
  testsupport::Spawn spawn;
  spawn.program = "/usr/sbin/nats-server";
  for (const char* p :
       {"/usr/bin/nats-server", "/usr/sbin/nats-server", "/usr/local/bin/nats-server"})
    if (::access(p, X_OK) == 0) spawn.program = p;
  spawn.args = {"-js", "-a", "127.0.0.1", "-p", "-1", "-sd", dir + "/js"};
  Nats nats{std::make_unique<testsupport::Process>(spawn), {}};
  std::smatch m;
  const bool ready = nats.process->WaitForErr("Server is ready", std::chrono::seconds(30));
  const std::string err = nats.process->Err();
  if (!ready ||
      !std::regex_search(err, m, std::regex(R"(client connections on 127\.0\.0\.1:(\d+))"))) {
    std::fprintf(stderr, "nats-server did not start: %s\n", err.c_str());
    return std::nullopt;
  }
  nats.address = "127.0.0.1:" + m[1].str();
  return nats;
}

}  // namespace benchnats
