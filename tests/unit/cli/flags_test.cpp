/*
 * Runs FlagSet over argument lists and compares what lands in the bound variables, the leftover
 * arguments, the text written and the number of usage calls. Each case gets its own Fixture, so
 * values set by one list cannot leak into the next.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace cli {
namespace {

// A flag set like the program's, writing into memory.
struct Fixture {
  std::string server, room;
  bool tls_off = false;
  char* buf = nullptr;
  std::size_t len = 0;
  // The memory stream fills in buf and len, so both are declared, and thereby initialised, before
  // it.
  std::FILE* out = open_memstream(&buf, &len);
  int usage_calls = 0;
  FlagSet flags;

  Fixture() {
    flags.Text("server", &server, "localhost:7347", "address");
    flags.Text("room", &room, "local", "room");
    flags.Switch("no-tls", &tls_off, false, "plain");
    flags.SetOutput(out);
    flags.SetUsage([this] { ++usage_calls; });
  }
  ~Fixture() {
    // Closing the stream can still update buf, so it comes before the free.
    std::fclose(out);
    std::free(buf);
  }
  std::string Output() {
    // buf and len are only current after a flush.
    std::fflush(out);
    return std::string(buf, len);
  }
};

TEST(Flags, ParsesValuesSwitchesAndPositionals) {
  // A text flag without "=" takes the next argument whatever it looks like: "--server --room x"
  // sets server to "--room" and leaves "x" over. A switch does not, so "false" after "--no-tls" is
  // left over. The last setting of a flag wins. The first "-", "--" or plain word ends the flags,
  // and of these only "--" is itself dropped.
  const struct {
    std::vector<std::string> args;
    std::string server, room;
    bool tls_off;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--room=dev", "-server", "h:1"}, "h:1", "dev", false, {}},
      {{"--server", "--room", "x"}, "--room", "local", false, {"x"}},
      {{"--no-tls", "false"}, "localhost:7347", "local", true, {"false"}},
      {{"--no-tls=false"}, "localhost:7347", "local", false, {}},
      {{"-no-tls=T", "--no-tls=0", "-no-tls=True"}, "localhost:7347", "local", true, {}},
      {{"--room", "a", "--room", "b"}, "localhost:7347", "b", false, {}},
      {{"--room=", "x"}, "localhost:7347", "", false, {"x"}},
      {{"--room=a=b"}, "localhost:7347", "a=b", false, {}},
      {{"--", "--room", "x"}, "localhost:7347", "local", false, {"--room", "x"}},
      {{"-", "--room", "x"}, "localhost:7347", "local", false, {"-", "--room", "x"}},
      {{"help", "--room", "x"}, "localhost:7347", "local", false, {"help", "--room", "x"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.flags.Parse(c.args), FlagSet::Outcome::kParsed) << c.args[0];
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.room, c.room);
    EXPECT_EQ(f.tls_off, c.tls_off);
    EXPECT_EQ(f.flags.Args(), c.rest);
    EXPECT_EQ(f.Output(), "");
  }
}

TEST(Flags, ErrorsWriteOneLineThenUsage) {
  // Messages that name a flag show it with one dash however many were typed, and a bad switch
  // value is quoted with its quote mark and control byte escaped.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"--room"}, "flag needs an argument: -room\n"},
      {{"--no-tls=maybe"}, "invalid boolean value \"maybe\" for -no-tls: parse error\n"},
      {{"--no-tls="}, "invalid boolean value \"\" for -no-tls: parse error\n"},
      {{"--no-tls=a\"\x1b"}, "invalid boolean value \"a\\\"\\x1b\" for -no-tls: parse error\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.flags.Parse(c.args), FlagSet::Outcome::kBadUsage) << c.args[0];
    EXPECT_EQ(f.Output(), c.line);
    EXPECT_EQ(f.usage_calls, 1);
  }
}

TEST(Flags, HelpNamesShowUsageAndStop) {
  for (const std::string arg : {"-h", "--h", "-help", "--help", "--help=x", "-h=1"}) {
    Fixture f;
    // "--bogus" would be an error, so kHelp and the empty output show that parsing stopped before
    // it.
    EXPECT_EQ(f.flags.Parse(std::vector<std::string>{arg, "--bogus"}), FlagSet::Outcome::kHelp);
    EXPECT_EQ(f.usage_calls, 1) << arg;
    EXPECT_EQ(f.Output(), "");
  }
}

TEST(Flags, SortedByNameWhateverTheDefinitionOrder) {
  Fixture f;
  std::vector<std::string> names;
  for (const auto* flag : f.flags.Sorted()) names.push_back(flag->name);
  EXPECT_EQ(names, (std::vector<std::string>{"no-tls", "room", "server"}));
}

}  // namespace
}  // namespace cli
