// Signals that end the chat window, sent to the real binary on a pseudo-terminal: whenever one
// comes, the program ends with it and leaves the terminal as it found it.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/stress.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::PtyProcess;
using testsupport::WsServer;

constexpr auto kWait = 30s;  // generous: CI runs this under sanitizers on two loaded cores
constexpr const char* kWelcome = "ring their bell";

testsupport::Spawn murmurino(const WsServer& server, const testsupport::TempDir& home) {
  testsupport::Spawn s;
  s.program = testsupport::MurmurinoPath();
  s.args = {"--server", server.Address(), "--room", "dev", "--alias", "bob", "--no-tls"};
  s.env = {{"TERM", "xterm-256color"},       {"HOME", home.Path()},
           {"XDG_CONFIG_HOME", home.Path()}, {"NO_COLOR", std::nullopt},
           {"HTTP_PROXY", std::nullopt},     {"http_proxy", std::nullopt},
           {"HTTPS_PROXY", std::nullopt},    {"https_proxy", std::nullopt}};
  // A crash takes its default action, not a sanitizer's report: the status is the signal's.
  const std::string plain = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* inherited = std::getenv(name);
    s.env[name] = (inherited != nullptr ? std::string(inherited) + ":" : std::string()) + plain;
  }
  return s;
}

bool cooked(const termios& t) {
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0 &&
         (t.c_oflag & OPOST) != 0;
}

// What every way out writes last on an 80x24 xterm-256color: default style, whole-screen scroll
// region, cursor on, keypad off, focus reports off, the title popped, the main screen.
const std::string kRestore =
    "\x1b(B\x1b[m\x1b[1;24r\x1b[?12l\x1b[?25h\x1b[?1l\x1b>\x1b[?1004l\x1b[23;0t"
    "\x1b[?1049l\x1b[23;0;0t";

// The alternate screen, once entered, was left.
bool screenLeft(const std::string& out) {
  const std::size_t enter = out.rfind("\x1b[?1049h");
  return enter == std::string::npos || out.find("\x1b[?1049l", enter) != std::string::npos;
}

TEST(FullScreenSignals, EachSignalEndsTheWindowWithTheTerminalRestored) {
  WsServer server;
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
    SCOPED_TRACE(::strsignal(sig));
    testsupport::TempDir home;
    PtyProcess p(murmurino(server, home));
    ASSERT_TRUE(p.WaitForOutput(kWelcome, kWait)) << p.Output();
    const auto session = server.NextSession(kWait);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(cooked(p.Settings()));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(kWait), 128 + sig);
    EXPECT_TRUE(cooked(p.Settings()));
    const std::string out = p.Output();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_TRUE(screenLeft(out));
    // The restore is the last thing written: no frame, no bell, no title after it.
    EXPECT_TRUE(out.ends_with(kRestore)) << ::testing::PrintToString(
        out.substr(out.size() - std::min<std::size_t>(out.size(), 120)));
  }
}

// Signals sent at random moments from the start through the dial, the window's start and its
// loop, while the server streams lines and the user types or not: every run ends with the
// signal within the wait, and the terminal is restored whenever it had been changed.
TEST(FullScreenSignals, SignalAtAnyMomentEndsTheProgram) {
  const int signals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
  WsServer server;
  // The time to the first drawing sets the range of moments: start-up, then as long again
  // inside the loop.
  std::chrono::microseconds span{};
  {
    testsupport::TempDir home;
    const auto start = std::chrono::steady_clock::now();
    PtyProcess p(murmurino(server, home));
    ASSERT_TRUE(p.WaitForOutput(kWelcome, kWait)) << p.Output();
    span = std::chrono::duration_cast<std::chrono::microseconds>(
        2 * (std::chrono::steady_clock::now() - start));
    p.Write("\x03");
    ASSERT_EQ(p.Wait(kWait), 0);
    ASSERT_NE(server.NextSession(kWait), nullptr);
  }
  std::mt19937 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + testsupport::StressBudget();
  int runs = 0;
  while (runs < 4 || std::chrono::steady_clock::now() < end) {
    const int sig = signals[runs % 4];
    const bool typing = (runs / 4) % 2 == 1;
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, span.count())(rng));
    SCOPED_TRACE("run " + std::to_string(runs) + ", " + ::strsignal(sig) + " after " +
                 std::to_string(delay.count()) + " us" + (typing ? ", typing" : ""));
    ++runs;
    testsupport::TempDir home;
    PtyProcess p(murmurino(server, home));
    std::atomic<bool> stop{false};
    // The server talks all the time, so the signal also meets lines on their way to the screen.
    std::thread feeder([&] {
      std::shared_ptr<testsupport::WsSession> session;
      while (!session && !stop) session = server.NextSession(50ms);
      for (int i = 0; session && !stop; ++i) {
        session->SendText("alice: line " + std::to_string(i));
        std::this_thread::sleep_for(2ms);
      }
    });
    std::thread typist;
    if (typing) {
      typist = std::thread([&] {
        while (!stop && p.Write("ab\x7f")) std::this_thread::sleep_for(1ms);
      });
    }
    std::this_thread::sleep_for(delay);
    p.Signal(sig);
    const auto status = p.Wait(kWait);
    stop = true;
    if (typist.joinable()) typist.join();
    feeder.join();
    ASSERT_EQ(status, 128 + sig) << p.Output();
    EXPECT_TRUE(cooked(p.Settings()));
    const std::string out = p.Output();
    EXPECT_TRUE(screenLeft(out));
    if (out.find("\x1b[?1049h") != std::string::npos) {
      // Nothing after the restore but, while typing goes on, the terminal's own echo of it.
      const std::size_t restore = out.rfind(kRestore);
      ASSERT_NE(restore, std::string::npos);
      const std::string tail = out.substr(restore + kRestore.size());
      EXPECT_EQ(tail.find_first_not_of(typing ? std::string_view("ab\b ") : std::string_view()),
                std::string::npos)
          << ::testing::PrintToString(tail);
    }
    if (HasFailure()) break;
  }
  std::printf("%d runs\n", runs);
}

}  // namespace
