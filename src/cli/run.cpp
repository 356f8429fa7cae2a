// The connect sequence: URL, notices, dial settings, dial, refusal or hint, then the mode.
#include <unistd.h>

#include <string>

#include "cli/fatal.hpp"
#include "cli/modes.hpp"
#include "cli/startup.hpp"
#include "cli/url.hpp"
#include "common/unicode_space.hpp"
#include "net/connection.hpp"
#include "net/visible.hpp"
#include "tlstrust/client.hpp"
#include "tlstrust/dial_hint.hpp"
#include "version/version.hpp"

namespace cli {
namespace {

constexpr std::size_t kRefusalMax = 512;

void writeRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // not checked: nothing better to do with a failing stderr
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void dialFailed(const net::DialFailure& failure, bool tls) {
  if (failure.response && (failure.response->status == 403 || failure.response->status == 429)) {
    const std::string_view body = std::string_view(failure.response->body).substr(0, kRefusalMax);
    // The server chose these bytes and they go to the user's terminal: controls made visible.
    Fatal("the server refused the connection: " + net::Visible(common::TrimSpace(body)));
  }
  Fatal(tlstrust::DialHint(failure.error, tls).Message());
}

}  // namespace

int Run(const Options& options) {
  const std::string url = DialUrl(options);
  // Written by the trust layer during the dial; shown only after a successful one.
  std::string notices;

  // Dial settings: proxy from the environment and the 45-second time-out are the defaults.
  net::DialOptions dial;
  dial.user_agent = "murmurino/" + version::String();

  // With TLS, the trust layer decides about the server's certificate inside the handshake. It
  // needs the configuration directory, so a run without one ends here, before any network use.
  if (options.tls) {
    auto tls = tlstrust::Client(options.address, notices);
    if (!tls) Fatal(tls.error().Message());
    dial.tls = std::move(*tls);
  }

  auto conn = net::Connection::Dial(url, dial);
  if (!conn) dialFailed(conn.error(), options.tls);

  if (options.full_screen) {
    fullScreen(**conn, options, notices);
  } else {
    writeRaw(STDERR_FILENO, notices);
    pipe(**conn);
  }
  (*conn)->CloseSocket();
  return 0;
}

}  // namespace cli
