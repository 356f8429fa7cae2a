/*
 * Turns the command line into a checked Options value or an error that says what is wrong, and
 * holds the help text. ParseOptions looks each flag up in a table of setters that write straight
 * into its local Options. Rules that involve several flags are checked after the loop, so the
 * order of flags on the command line does not matter to them. ParseListen splits and checks an
 * address, for --listen and, with its error reworded, for --metrics-listen.
 */
#include "server/config/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "common/host_port.hpp"
#include "server/history/units.hpp"

namespace server::config {
namespace {

// One NATS subject token that also names the KV bucket.
bool validPrefix(std::string_view prefix) {
  // A dot would split the prefix into two subject tokens, and '*' or '>' would act as wildcards,
  // so only a short list of characters passes.
  return !prefix.empty() && prefix.size() <= 64 &&
         std::all_of(prefix.begin(), prefix.end(), [](char c) {
           // Plain ranges rather than isalnum, which depends on the locale and is undefined for
           // negative chars.
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

common::Result<std::size_t> number(const std::string& flag, const std::string& value,
                                   std::size_t min) {
  std::size_t n = 0;
  const auto* end = value.data() + value.size();
  const auto [p, ec] = std::from_chars(value.data(), end, n);
  // from_chars takes no leading space or sign here and reports overflow in `ec`. It stops at the
  // first non-digit, so "20x" reads 20 and is refused because `p` is not at the end.
  if (value.empty() || ec != std::errc() || p != end)
    return common::Fail(fmt::format("--{} wants a number, not \"{}\"", flag, value));
  if (n < min) return common::Fail(fmt::format("--{} must be at least {}", flag, min));
  return n;
}

}  // namespace

// The defaults are plain text here: one changed in Options must be changed in this text too.
std::string Usage() {
  return R"(murmurino-server: the chat server for murmurino

Usage:
  murmurino-server [flags]

Clients connect to wss://HOST:PORT/ws?alias=NAME&room=ROOM (ws:// with --no-tls).
Without --cert the server makes its own key once, keeps it in
$XDG_CONFIG_HOME/murmurino-server/key.pem (else ~/.config/murmurino-server), and
prints its fingerprint at start: clients record it on first contact.

Flags:
  --listen HOST:PORT       address to listen on (default 127.0.0.1:7347; 0.0.0.0:7347
                           or [::]:7347 for all interfaces; port 0 picks a free one)
  --cert FILE              certificate chain (PEM) to use instead of the generated one
  --key FILE               private key (PEM) for --cert
  --key-dir DIR            directory for the generated key instead of the one above
  --no-tls                 plain WebSocket (ws://), no TLS
  --max-alias N            longest alias in characters (default 32)
  --max-message N          largest message in bytes (default 1048576)
  --max-conns N            connections open at once; more are refused with 503
                           (default: what the descriptor limit allows)
  --max-conns-per-addr N   connections open at once from one address (default 16)
  --max-joins-per-minute N connections opened per address per minute (default 60)
  --msg-rate N             messages per second per connection; faster senders are
                           slowed down, not dropped (default 20)
  --msg-burst N            messages a connection may send at once (default 100)
  --send-queue N           bytes waiting for one client before it is dropped as too
                           slow (default 4194304)
  --ping-interval SECONDS  keep-alive ping; a client silent for two intervals is
                           dropped (default 30)
  --nats URL[,URL...]      share rooms with other instances through NATS, as in
                           nats://127.0.0.1:4222 (user and password may be in the
                           URL); needs JetStream for the aliases bucket
  --nats-creds FILE        NATS credentials file (.creds)
  --nats-prefix NAME       first token of every subject used, and of the bucket
                           NAME-aliases (default murmurino)
  --metrics-listen HOST:PORT
                           serve /metrics, /healthz and /readyz over plain HTTP on
                           this address (default: off)
  --log-level LEVEL        least level logged on standard error: debug, info, warn
                           or error (default info)
  --trusted-proxy ADDR[,ADDR...]
                           reverse proxies (addresses or CIDR ranges) whose
                           X-Forwarded-For names the client for the per-address
                           limits and the logs
  --history N              messages kept per room and shown to whoever joins it
                           (default 100; 0 keeps nothing)
  --history-age D          forget messages older than D: 90s, 30m, 12h, 7d (default 7d)
  --history-file PATH      the history database (default
                           $XDG_STATE_HOME/murmurino-server/history.db, else
                           ~/.local/state/murmurino-server/history.db); "memory"
                           keeps history in memory only; with --nats, JetStream keeps it
  --history-max-bytes B    text kept over all rooms, oldest dropped first: 65536,
                           512K, 256M, 1G (default 256M)
  -h, --help               this text
)";
}

common::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  using Setter = std::function<common::Result<void>(const std::string& flag, const std::string&)>;
  // Makes the setter for a number. It keeps a reference to the field, so it must not be called
  // once `o` is gone; `min` is copied because the parameter ends with this call.
  auto size = [](std::size_t& field, std::size_t min) -> Setter {
    return [&field, min](const std::string& flag, const std::string& v) -> common::Result<void> {
      auto n = number(flag, v, min);
      if (!n) return std::unexpected(n.error());
      field = *n;
      return {};
    };
  };
  // Takes any text, even an empty one; where a text flag has rules, they are checked after the
  // loop.
  auto text = [](std::string& field) -> Setter {
    return [&field](const std::string&, const std::string& v) -> common::Result<void> {
      field = v;
      return {};
    };
  };
  // One row per flag that needs a value; --help and --no-tls can stand alone and are handled in
  // the loop. A flag given twice keeps its last value.
  std::map<std::string, Setter> valued = {
      {"listen", text(o.listen)},
      {"cert", text(o.cert)},
      {"key", text(o.key)},
      {"key-dir", text(o.key_dir)},
      {"nats", text(o.nats)},
      {"nats-creds", text(o.nats_creds)},
      {"nats-prefix", text(o.nats_prefix)},
      {"metrics-listen", text(o.metrics_listen)},
      {"log-level", text(o.log_level)},
      {"trusted-proxy", text(o.trusted_proxy)},
      {"max-alias", size(o.max_alias, 1)},
      {"max-message", size(o.max_message, 1)},
      {"max-conns-per-addr", size(o.max_conns_per_addr, 1)},
      {"max-conns", size(o.max_conns, 1)},
      {"max-joins-per-minute", size(o.max_joins_per_minute, 1)},
      {"msg-rate", size(o.msg_rate, 1)},
      {"msg-burst", size(o.msg_burst, 1)},
      {"send-queue", size(o.send_queue, 1024)},
      {"history", size(o.history, 0)},
      {"history-file",
       [&o](const std::string& flag, const std::string& v) -> common::Result<void> {
         // Refuses "--history-file=", which text() would have let through as an empty path.
         if (v.empty()) return common::Fail(fmt::format("--{} needs a path", flag));
         o.history_file = v;
         return {};
       }},
      {"history-age",
       [&o](const std::string& flag, const std::string& v) -> common::Result<void> {
         auto d = history::ParseDuration(v);
         if (!d) return common::Fail(fmt::format("--{}: {}", flag, d.error().Message()));
         o.history_age = *d;
         return {};
       }},
      {"history-max-bytes",
       [&o](const std::string& flag, const std::string& v) -> common::Result<void> {
         auto b = history::ParseBytes(v);
         if (!b) return common::Fail(fmt::format("--{}: {}", flag, b.error().Message()));
         o.history_max_bytes = *b;
         return {};
       }},
      {"ping-interval",
       [&o](const std::string& flag, const std::string& v) -> common::Result<void> {
         auto n = number(flag, v, 1);
         if (!n) return std::unexpected(n.error());
         o.ping_interval = std::chrono::seconds(*n);
         return {};
       }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is refused as well, so arg[1] exists from here on.
    if (arg.size() < 2 || arg[0] != '-')
      return common::Fail(fmt::format("unexpected argument \"{}\" (see --help)", arg));
    // One dash works like two: -listen is --listen. A bare "--" leaves an empty name and ends as
    // an unknown flag.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Split at the first '=' only: "--history-file=/tmp/a=b" gives the value "/tmp/a=b". The value
    // is copied out before the name is cut.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Returns at once, so help is given even when flags before it would fail the checks after the
    // loop. A bad argument before it is still reported first.
    if (name == "h" || name == "help") {
      o.help = true;
      return o;
    }
    if (name == "no-tls") {
      if (value && *value != "true" && *value != "false")
        return common::Fail("--no-tls takes no value");
      // --no-tls and --no-tls=true turn TLS off, --no-tls=false turns it on. The next argument is
      // not taken as a value, so "--no-tls true" fails on "true".
      o.tls = value && *value == "false";
      continue;
    }
    const auto it = valued.find(name);
    if (it == valued.end()) return common::Fail(fmt::format("unknown flag {} (see --help)", arg));
    if (!value) {
      if (i + 1 >= args.size()) return common::Fail(fmt::format("--{} needs a value", name));
      // The next argument is taken whatever it looks like: "--cert --key" makes "--key" the
      // certificate's path. Advancing `i` keeps it from being read again as a flag.
      value = args[++i];
    }
    if (auto r = it->second(name, *value); !r) return std::unexpected(r.error());
  }
  if (o.cert.empty() != o.key.empty()) return common::Fail("--cert and --key go together");
  // Testing `cert` alone is enough here and below, since the check above made sure that both or
  // neither are set.
  if (!o.tls && !o.cert.empty())
    return common::Fail("--cert and --key make no sense with --no-tls");
  if (!o.key_dir.empty() && (!o.tls || !o.cert.empty()))
    return common::Fail("--key-dir is for the generated key: not with --cert or --no-tls");
  // Only the verdict is used; o.listen keeps its text.
  if (auto l = ParseListen(o.listen); !l) return std::unexpected(l.error());
  if (o.nats.empty() && !o.nats_creds.empty()) return common::Fail("--nats-creds needs --nats");
  // Applies without --nats too, so an empty "--nats-prefix=" is an error in any case.
  if (!validPrefix(o.nats_prefix))
    return common::Fail("--nats-prefix takes letters, digits, '_' and '-' only (up to 64)");
  if (!o.metrics_listen.empty()) {
    if (o.metrics_listen.find(':') == std::string::npos)
      return common::Fail(fmt::format("--metrics-listen {}: give HOST:PORT", o.metrics_listen));
    // ParseListen's errors begin with "--listen". Dropping the two dashes and putting "--metrics-"
    // in front makes that "--metrics-listen", so any error added there must begin the same way.
    if (auto l = ParseListen(o.metrics_listen); !l)
      return common::Fail("--metrics-" + l.error().Message().substr(2));
  }
  if (o.log_level != "debug" && o.log_level != "info" && o.log_level != "warn" &&
      o.log_level != "error")
    return common::Fail(
        fmt::format("--log-level takes debug, info, warn or error, not \"{}\"", o.log_level));
  return o;
}

common::Result<ListenAddress> ParseListen(const std::string& text) {
  ListenAddress a;
  std::string_view port = text;
  if (text.find(':') == std::string::npos) {
    a.host = "127.0.0.1";
  } else {
    const auto split = common::SplitHostPort(text);
    if (!split)
      return common::Fail(fmt::format("--listen {}: write an IPv6 address in brackets", text));
    a.host = std::string(split->host);
    port = split->port;
  }
  if (a.host.empty())
    return common::Fail(fmt::format(
        "--listen {}: give a host, as in 127.0.0.1:7347 (0.0.0.0:7347 for all interfaces)", text));
  // Wider than the 16-bit result, so that 70000 is seen and refused instead of becoming 4464 in
  // the cast. Port 0 passes.
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  const auto [p, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || p != end || value > 65535)
    return common::Fail(fmt::format("--listen {}: bad port", text));
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

}  // namespace server::config
