#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "server/app/run.hpp"
#include "server/config/identity.hpp"
#include "server/config/options.hpp"
#include "server/ops/trusted_proxies.hpp"

namespace {

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "murmurino-server: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto options = server::config::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "murmurino-server: %s\n", options.error().Message().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(server::config::Usage().c_str(), stdout);
    return 0;
  }
  if (server::ops::TrustedProxies proxies; !options->trusted_proxy.empty())
    if (auto r = proxies.Add(options->trusted_proxy); !r)
      return fail("--trusted-proxy: " + r.error().Message(), 2);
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
