/*
 * Starts the server process: parses the options, fits the connection limit to the descriptors
 * available, prepares the TLS identity and hands over to Run. Each step relies on the one before
 * it, and the first failure ends the process with one line on stderr. Status 2 means a bad command
 * line, 1 a failure after that.
 */
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "server/app/run.hpp"
#include "server/config/identity.hpp"
#include "server/config/limits.hpp"
#include "server/config/options.hpp"
#include "server/ops/trusted_proxies.hpp"

namespace {

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "murmurino-server: %s\n", message.c_str());
  return status;
}

// Every client is a descriptor. systemd starts services with a soft limit of 1024 under a
// far higher hard one and expects them to raise it. Only raised when lower: the unit sets
// LimitNOFILE=, so soft and hard are equal there and nothing is asked of a system call filter.
rlim_t raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    if (r.rlim_max == RLIM_INFINITY) {
      // The soft limit may not pass fs.nr_open.
      rlim_t nr_open = 1024 * 1024;
      // If the file cannot be opened, the extraction leaves the preset 1048576 in place.
      std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
      want.rlim_cur = nr_open;
    } else {
      want.rlim_cur = r.rlim_max;
    }
    // The new limit is reported only if the kernel took it; otherwise the old soft limit stands
    // and connections are fitted to that.
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) r.rlim_cur = want.rlim_cur;
  }
  return r.rlim_cur;
}

void fitConnections(server::config::Options& options, rlim_t descriptors) {
  namespace limits = server::limits;
  const std::size_t reserve = limits::kOwnDescriptors + limits::kFullAnswers;
  const auto have = static_cast<std::size_t>(descriptors);
  // Holds back descriptors the server needs for itself, but not more than about half when there
  // are few. Were the reserve 100, 1024 descriptors would leave 924 connections and 150 would
  // leave 75; the two branches meet at 200.
  const std::size_t fits = have > 2 * reserve ? have - reserve : have / 2;
  if (options.max_conns == 0) {
    options.max_conns = std::max<std::size_t>(1, fits);
  } else if (options.max_conns > fits) {
    std::fprintf(stderr,
                 "murmurino-server: --max-conns %zu is more than %zu descriptors allow: past "
                 "about %zu connections, newcomers wait until others leave\n",
                 options.max_conns, have, fits);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process;
  // ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = server::config::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "murmurino-server: %s\n", options.error().Message().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(server::config::Usage().c_str(), stdout);
    return 0;
  }
  // A trial parse: `proxies` is dropped after this statement, and its only use is to turn a bad
  // list into a usage error before any key is read or made.
  if (server::ops::TrustedProxies proxies; !options->trusted_proxy.empty())
    if (auto r = proxies.Add(options->trusted_proxy); !r)
      return fail("--trusted-proxy: " + r.error().Message(), 2);
  // Has to come before Run, since it replaces a `max_conns` of 0 with a real number.
  fitConnections(*options, raiseDescriptorLimit());
  try {
    std::optional<server::config::Identity> identity;
    if (options->tls && !options->cert.empty()) {
      auto id = server::config::FileIdentity(options->cert, options->key);
      if (!id) return fail(id.error().Message(), 1);
      identity = std::move(*id);
    } else if (options->tls) {
      const auto dir = server::config::StateDir(options->key_dir);
      if (!dir) return fail(dir.error().Message(), 1);
      auto id = server::config::GeneratedIdentity(*dir);
      if (!id) return fail(id.error().Message(), 1);
      identity = std::move(*id);
    }
    if (auto r = server::app::Run(*options, identity); !r) return fail(r.error().Message(), 1);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
  return 0;
}
