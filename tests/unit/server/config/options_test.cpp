// The server's listen address as an operator writes it.
#include "server/config/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::config {
namespace {

// Turns command-line text into a listen address or a set of options and checks the outcome, good
// or bad, against tables of expected strings. A parser hands back either a value or an error, and
// the first two tests fold both into one string, so a single comparison covers a row and a wrong
// outcome prints its text. The history test compares typed values instead, because units such as
// seconds and kilobytes have to come out converted.
TEST(ParseListen, TakesHostAndPortOrABarePort) {
  struct Case {
    std::string text;
    std::string want;  // "host port", or the error
  };
  const std::string hint = "give a host, as in 127.0.0.1:7347 (0.0.0.0:7347 for all interfaces)";
  // A bare 7347 gets the loopback host, while :80 and []:80 name an empty host and are refused
  // with the hint. Ports run from 0 to 65535, so 65535 passes and 65536 is a bad port.
  const std::vector<Case> cases = {
      {"7347", "127.0.0.1 7347"},
      {"0.0.0.0:80", "0.0.0.0 80"},
      {"localhost:0", "localhost 0"},
      {"[::1]:65535", "::1 65535"},
      {"::1:80", "--listen ::1:80: write an IPv6 address in brackets"},
      {"[::1]", "--listen [::1]: write an IPv6 address in brackets"},
      {":80", "--listen :80: " + hint},
      {"[]:80", "--listen []:80: " + hint},
      {"h:", "--listen h:: bad port"},
      {"h:65536", "--listen h:65536: bad port"},
      {"h:8a", "--listen h:8a: bad port"},
      {"abc", "--listen abc: bad port"},
  };
  for (const auto& c : cases) {
    const auto got = ParseListen(c.text);
    // The brackets are gone from the parsed host, so [::1]:65535 reads back as "::1 65535".
    EXPECT_EQ(got ? got->host + " " + std::to_string(got->port) : got.error().Message(), c.want)
        << c.text;
  }
}

TEST(ParseOptions, TakesTheOperationsFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "metrics|level|proxies", or the error
  };
  const std::vector<Case> cases = {
      {{}, "|info|"},
      {{"--metrics-listen", "127.0.0.1:9347", "--log-level=debug", "--trusted-proxy",
        "127.0.0.1,10.0.0.0/8"},
       "127.0.0.1:9347|debug|127.0.0.1,10.0.0.0/8"},
      {{"--metrics-listen=[::1]:0", "--log-level", "error"}, "[::1]:0|error|"},
      {{"--metrics-listen", "9347"}, "--metrics-listen 9347: give HOST:PORT"},
      {{"--metrics-listen", "h:99999"}, "--metrics-listen h:99999: bad port"},
      {{"--log-level", "verbose"}, "--log-level takes debug, info, warn or error, not \"verbose\""},
      {{"--log-level"}, "--log-level needs a value"},
  };
  for (const auto& c : cases) {
    const auto got = ParseOptions(c.args);
    // The metrics address stays as typed, brackets included: [::1]:0 comes back unchanged, though
    // a bad port in it is still refused here.
    EXPECT_EQ(got ? got->metrics_listen + "|" + got->log_level + "|" + got->trusted_proxy
                  : got.error().Message(),
              c.want)
        << (c.args.empty() ? "" : c.args[0]);
  }
}

// The history flags as an operator writes them: defaults, units, and one-line refusals.
TEST(ParseOptions, TakesTheHistoryFlags) {
  const auto d = ParseOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->history, 100u);
  EXPECT_EQ(d->history_age, std::chrono::days(7));
  EXPECT_EQ(d->history_file, "");
  EXPECT_EQ(d->history_max_bytes, std::uint64_t{256} << 20);

  // Both spellings are mixed on purpose, "--flag value" and "--flag=value". A history of 0 is a
  // valid count, unlike an age or a byte limit of 0 below.
  const auto o = ParseOptions({"--history", "0", "--history-age=90s", "--history-file", "memory",
                               "--history-max-bytes", "512K"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->history, 0u);
  EXPECT_EQ(o->history_age, std::chrono::seconds(90));
  EXPECT_EQ(o->history_file, "memory");
  // K counts 1024 bytes, so 512K is 524288.
  EXPECT_EQ(o->history_max_bytes, 512u * 1024);

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--history", "-1"}, "--history wants a number, not \"-1\""},
      {{"--history-age", "7"}, "--history-age: "},
      {{"--history-age", "0s"}, "--history-age: "},
      {{"--history-max-bytes", "0"}, "--history-max-bytes: "},
      {{"--history-max-bytes", "1X"}, "--history-max-bytes: "},
      {{"--history-file", ""}, "--history-file needs a path"},
  };
  // Messages are matched by their start, which leaves the wording after the flag's name free to
  // change.
  for (const auto& [args, want] : bad) {
    const auto r = ParseOptions(args);
    ASSERT_FALSE(r) << args[1];
    EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    EXPECT_EQ(r.error().Message().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace server::config
