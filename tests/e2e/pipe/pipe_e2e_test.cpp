// Pipe mode as a user runs it: the built binary with its input from a pipe, against the
// scriptable WebSocket server on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {

using testsupport::Process;
using testsupport::Spawn;
using testsupport::WsServer;
using testsupport::WsSession;
using Clock = std::chrono::steady_clock;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// The command line of a pipe-mode run against `server`; `shell` wraps it in sh -c to redirect
// standard input or merge the output streams.
Spawn pipeRun(const WsServer& server, const std::string& shell = {}) {
  const std::vector<std::string> args = {"--no-tls", "--server", server.Address(), "--room", "ops",
                                         "--alias",  "ci"};
  Spawn spawn;
  if (shell.empty()) {
    spawn.program = testsupport::MurmurinoPath();
    spawn.args = args;
  } else {
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "exec \"$0\" \"$@\" " + shell, testsupport::MurmurinoPath()};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  }
  return spawn;
}

// The fatal line's text after its time stamp.
std::string fatalText(const std::string& err) {
  constexpr std::size_t kStamp = sizeof("2006/01/02 15:04:05 ") - 1;
  return err.size() > kStamp ? err.substr(kStamp) : err;
}

TEST(PipeE2E, BurstsBecomeBatchesOfOneFrameEach) {
  const std::string line69(69, 'y');
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += line69 + "\n";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::size_t> sizes;  // of the messages, in order
    std::string first;               // the first message, when short enough to spell out
    std::string echo;                // when not the input itself
  };
  const std::vector<Case> cases = {
      {"1,000 lines of 69", thousand, {65'519, 4'479}, {}},
      {"32,768 one-byte lines and one more",
       [] {
         std::string s;
         for (int i = 0; i < 32'769; ++i) s += "z\n";
         return s;
       }(),
       {65'535, 1},
       {}},
      {"65,536 bytes exactly",
       std::string(32'767, 'p') + "\n" + std::string(32'768, 'q') + "\n",
       {65'536},
       {}},
      {"no input at all", "", {}, {}},
      {"blank lines only", "\n \t\n\r\n", {}, {}, "\n \t\n\n"},
      {"blank lines, line ends and a last line without one",
       "a\r\n\n   \n\t\xC2\xA0\r\n b \r\r\nlast",
       {10},
       "a\n b \nlast",
       "a\n\n   \n\t\xC2\xA0\n b \nlast\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    Process run(pipeRun(server));
    const auto session = server.NextSession();
    ASSERT_TRUE(session);
    run.Write(c.input);
    run.CloseStdin();
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto message = session->NextMessage();
      ASSERT_TRUE(message);
      EXPECT_TRUE(message->text);
      EXPECT_EQ(message->frames, 1);
      if (i == 0 && !c.first.empty()) {
        EXPECT_EQ(message->data, c.first);
      }
      sizes.push_back(message->data.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    const auto close = session->WaitClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 1000);
    EXPECT_EQ(close->reason, "");
    EXPECT_EQ(run.Wait(10s), 0);
    EXPECT_EQ(run.Err(), "");
    EXPECT_EQ(run.Out(), c.echo.empty() ? c.input : c.echo);
  }
}

TEST(PipeE2E, WindowsOpenWithTheFirstLine) {
  WsServer server;
  Process run(pipeRun(server));
  const auto session = server.NextSession();
  ASSERT_TRUE(session);

  // Lines close together share a message, sent a window after the first of them while the
  // input is still open.
  const auto first = Clock::now();
  run.Write("a\n");
  std::this_thread::sleep_for(20ms);
  run.Write("b\n");
  ASSERT_TRUE(run.WaitForOut("a\nb\n", 5s));
  auto message = session->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_GE(Clock::now() - first, 100ms);
  EXPECT_EQ(message->data, "a\nb");

  // A line long after the window has its own message.
  run.Write("c\n");
  message = session->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "c");

  // A line of 100,000 bytes travels alone; the line after it opens the next batch.
  run.Write(std::string(100'000, 'L') + "\n");
  std::this_thread::sleep_for(20ms);
  run.Write("x\n");
  message = session->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, std::string(100'000, 'L'));
  message = session->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "x");

  run.CloseStdin();
  EXPECT_EQ(run.Wait(10s), 0);
}

TEST(PipeE2E, EndsOfTheConnection) {
  struct Case {
    const char* name;
    bool ignore_close;  // leave the client's close frame unanswered
    bool end_input;     // the input ends before the server acts
    std::function<void(WsSession&)> act;
    int status;
    std::string err;  // after the time stamp
    std::chrono::milliseconds at_least;
  };
  const auto nothing = [](WsSession&) {};
  const std::vector<Case> cases = {
      {"answers the close with 1000", false, true, nothing, 0, "", 0ms},
      {"ignores the close", true, true, nothing, 0, "", 1900ms},
      {"drops the stream after the close", true, true,
       [](WsSession& s) {
         ASSERT_TRUE(s.WaitClose());
         s.Drop();
       },
       1, "connection closed: websocket: close 1006 (abnormal closure): unexpected EOF\n", 0ms},
      {"answers the close with 1001", true, true,
       [](WsSession& s) {
         ASSERT_TRUE(s.WaitClose());
         s.Close(1001, "");
       },
       1, "connection closed: websocket: close 1001 (going away)\n", 0ms},
      {"closes with 1000 while the input is open", false, false,
       [](WsSession& s) { s.Close(1000, "bye"); }, 1,
       "connection closed: websocket: close 1000 (normal): bye\n", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    Process run(pipeRun(server));
    const auto session = server.NextSession();
    ASSERT_TRUE(session);
    session->IgnoreClose(c.ignore_close);
    run.Write("hello\n");
    ASSERT_TRUE(session->NextMessage());
    const auto start = Clock::now();
    if (c.end_input) run.CloseStdin();
    c.act(*session);
    const auto status = run.Wait(10s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fatalText(run.Err()), c.err);
    EXPECT_GE(took, c.at_least);
    if (c.status == 0) {
      EXPECT_LT(took, 6s);
    }
    EXPECT_EQ(run.Out(), "hello\n");
  }
}

TEST(PipeE2E, InputReadErrors) {
  {
    // Standard input that is a directory fails on the first read.
    WsServer server;
    Process run(pipeRun(server, "< /"));
    EXPECT_EQ(run.Wait(10s), 1);
    EXPECT_EQ(fatalText(run.Err()), "error reading input: Is a directory\n");
  }
  {
    // A Unix socket fails with ECONNRESET once its peer has gone with data unread, after the
    // lines sent before.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int child_end = ::dup(sv[1]);  // without close-on-exec: the child's input
    WsServer server;
    Process run(pipeRun(server, "<&" + std::to_string(child_end)));
    ::close(child_end);
    const auto session = server.NextSession();
    ASSERT_TRUE(session);
    ASSERT_EQ(::write(sv[0], "one\ntwo\n", 8), 8);
    ASSERT_TRUE(run.WaitForOut("one\ntwo\n", 5s));
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ::close(sv[1]);
    ::close(sv[0]);
    EXPECT_EQ(run.Wait(10s), 1);
    EXPECT_EQ(fatalText(run.Err()), "error reading input: Connection reset by peer\n");
    EXPECT_EQ(run.Out(), "one\ntwo\n");
  }
}

}  // namespace
