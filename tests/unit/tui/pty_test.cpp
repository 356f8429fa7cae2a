// The toolkit on a real terminal: a pseudo-terminal and the bytes that reach it.
#include "support/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "support/stress.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::PtyProcess;

testsupport::Spawn app(const std::string& mode) {
  testsupport::Spawn s;
  s.program = TUI_PTY_APP;
  s.args = {mode};
  s.env["TERM"] = "xterm-256color";
  s.env["COLORTERM"] = std::nullopt;
  s.env["NO_COLOR"] = std::nullopt;
  return s;
}

// Walks terminal output: the escape sequences our writer uses (CSI, ESC ( B, ESC M, ESC = and
// ESC >), line feeds (index), carriage returns (to column 0) and UTF-8 text pass; anything else
// is a stray control. A line feed or carriage return from content would show on the replayed
// screen instead of its picture.
struct Scan {
  std::vector<std::string> stray;
};

Scan scan(const std::string& out) {
  Scan s;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(out[k]); };
  while (i < out.size()) {
    const unsigned char c = byte(i);
    if (c == 0x1b && i + 1 < out.size()) {
      const char n = out[i + 1];
      if (n == '[') {
        std::size_t j = i + 2;
        while (j < out.size() &&
               ((byte(j) >= '0' && byte(j) <= '9') || out[j] == ';' || out[j] == '?'))
          ++j;
        if (j < out.size() && byte(j) >= 0x40 && byte(j) <= 0x7e) {
          i = j + 1;
          continue;
        }
      } else if (n == '(' && i + 2 < out.size()) {
        i += 3;
        continue;
      } else if (n == 'M' || n == '=' || n == '>') {
        i += 2;
        continue;
      }
      s.stray.push_back("ESC " + std::string(1, n));
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {  // index (scroll up) inside a scroll region; column 0
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      s.stray.push_back("byte " + std::to_string(c));
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < out.size() && byte(i + 1) >= 0x80 && byte(i + 1) < 0xa0) {
      s.stray.push_back("C1 " + std::to_string(byte(i + 1)));
      i += 2;
      continue;
    }
    std::size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= out.size() || (byte(i + k) & 0xc0) != 0x80) len = 0;
    }
    if (len == 0) {
      s.stray.push_back("bad UTF-8 " + std::to_string(c));
      ++i;
      continue;
    }
    i += len;
  }
  return s;
}

// What every way out writes last on an 80x24 xterm-256color: default style, whole-screen scroll
// region, cursor on, keypad off, focus reports off, the title popped, the main screen.
const std::string kRestore =
    "\x1b(B\x1b[m\x1b[1;24r\x1b[?12l\x1b[?25h\x1b[?1l\x1b>\x1b[?1004l\x1b[23;0t"
    "\x1b[?1049l\x1b[23;0;0t";

bool restored(const termios& t) {
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0 &&
         (t.c_oflag & OPOST) != 0;
}

TEST(Pty, ControlCharactersInContentNeverReachTheTerminal) {
  PtyProcess p(app("controls"), 100, 20);
  ASSERT_TRUE(p.WaitForOutput("END-MARK", 10s)) << p.Output();
  p.Write("\x03");
  ASSERT_EQ(p.Wait(10s), 0);
  const std::string out = p.Output();
  const Scan s = scan(out.substr(0, out.find("RUN-RETURNED")));
  EXPECT_TRUE(s.stray.empty()) << s.stray.front();
  // On the screen (the bytes replayed), each control shows as its picture; the tag is
  // applied, not shown.
  tui::testing::Emulator emu(100, 20);
  ASSERT_TRUE(emu.Feed(out.substr(0, out.find("\x1b[?1049l")))) << emu.error;
  std::string screen;
  for (int y = 0; y < 20; ++y) screen += emu.Row(y) + "\n";
  for (const char* shown : {"esc:␛ csi:␛[31mred osc:␛]0;title␇ bel:␇ bs:a␈ cr:x␍",
                            "c1:\xEF\xBF\xBD"
                            "2J raw9b:\xEF\xBF\xBD"
                            "2J del:␡ nul:␀:end tag END-MARK",
                            " pty ␛]0;owned␇ "}) {
    EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
  }
  EXPECT_EQ(screen.find("[red]"), std::string::npos);
}

// What a process that outlived its signal was doing: its threads' states and signal masks.
std::string describe(pid_t pid) {
  std::string text;
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto slurp = [](const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return std::string();
    std::string content;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
    std::fclose(f);
    return content;
  };
  char exe[256] = {};
  if (::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1) > 0)
    text += std::string("exe ") + exe + "\n";
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/task")) {
    const std::string task = entry.path().string();
    std::string status = slurp(task + "/status");
    text += entry.path().filename().string() + " wchan " + slurp(task + "/wchan") + "\n";
    std::size_t at = 0;
    while (at < status.size()) {
      const std::size_t eol = status.find('\n', at);
      const std::string line = status.substr(at, eol - at);
      for (const char* key :
           {"Name:", "State:", "SigQ:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"}) {
        if (line.rfind(key, 0) == 0) text += "  " + line + "\n";
      }
      if (eol == std::string::npos) break;
      at = eol + 1;
    }
  }
  return text;
}

// Crashes are left to the default action in the child, not to a sanitizer's report, so that
// its status is the signal's in every build.
testsupport::Spawn crashingApp() {
  testsupport::Spawn s = app("plain");
  const std::string plain =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
      "handle_sigill=0:use_sigaltstack=0";
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* inherited = std::getenv(name);
    s.env[name] = (inherited != nullptr ? std::string(inherited) + ":" : std::string()) + plain;
  }
  return s;
}

TEST(Pty, TerminalRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    std::string keys;  // typed, or empty to send `signal`
    int signal;
    int status;
    const char* after = nullptr;  // written after the alternate screen was left
  };
  const Case cases[] = {
      {"ctrl-c", "\x03", 0, 0},
      {"stop", "q", 0, 0},
      {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
      {"SIGHUP", "", SIGHUP, 128 + SIGHUP},
      {"SIGQUIT", "", SIGQUIT, 128 + SIGQUIT},
      {"SIGINT", "", SIGINT, 128 + SIGINT},
      {"SIGABRT sent", "", SIGABRT, 128 + SIGABRT},
      {"SIGSEGV sent", "", SIGSEGV, 128 + SIGSEGV},
      {"SIGBUS sent", "", SIGBUS, 128 + SIGBUS},
      {"SIGFPE sent", "", SIGFPE, 128 + SIGFPE},
      {"abort()", "A", 0, 128 + SIGABRT},
      {"null pointer write", "S", 0, 128 + SIGSEGV},
      {"division by zero", "F", 0, 128 + SIGFPE},
      {"stack overflow", "O", 0, 128 + SIGSEGV},
      {"uncaught std::bad_alloc", "T", 0, 128 + SIGABRT,
       "terminate called after throwing an instance of 'std::bad_alloc'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p(crashingApp());
    ASSERT_TRUE(p.WaitForOutput("READY-MARK", 20s));
    EXPECT_FALSE(restored(p.Settings()));  // raw while running
    if (!c.keys.empty()) {
      p.Write(c.keys);
    } else {
      p.Signal(c.signal);
    }
    const auto status = p.Wait(20s);
    EXPECT_EQ(status, c.status) << p.Output() << (status ? "" : describe(p.Pid()));
    EXPECT_TRUE(restored(p.Settings()));
    const std::string out = p.Output();
    const std::size_t exitCa = out.rfind("\x1b[?1049l");
    ASSERT_NE(exitCa, std::string::npos);
    EXPECT_NE(out.rfind("\x1b[?25h"), std::string::npos);
    EXPECT_GT(exitCa, out.find("READY-MARK"));
    // The restore is the last thing written to the terminal: after it only what the program
    // prints on the main screen, if anything.
    const std::size_t restore = out.rfind(kRestore);
    ASSERT_NE(restore, std::string::npos) << testing::PrintToString(out.substr(exitCa));
    const std::string tail = out.substr(restore + kRestore.size());
    if (c.status == 0) {
      EXPECT_EQ(tail, "RUN-RETURNED\r\n");
    } else if (c.after != nullptr) {
      EXPECT_TRUE(tail.starts_with(c.after)) << tail;
    } else {
      EXPECT_EQ(tail, "");
    }
  }
}

TEST(Pty, KeysResizeAndBell) {
  PtyProcess p(app("plain"), 80, 24);
  ASSERT_TRUE(p.WaitForOutput("READY-MARK", 10s));
  p.ClearOutput();
  p.Write("hé");
  EXPECT_TRUE(p.WaitForOutput("é", 10s));
  p.ClearOutput();
  p.Write("b");
  EXPECT_TRUE(p.WaitForOutput("\x07", 10s));
  p.ClearOutput();
  p.Resize(60, 12);
  // A full repaint at the new size: the input box's bottom border lands on row 12.
  EXPECT_TRUE(p.WaitUntil(
      [](const std::string& out) {
        return out.find("\x1b[2J") != std::string::npos &&
               out.find("\x1b[12;1H") != std::string::npos;
      },
      10s))
      << p.Output();
  p.Write("\x03");
  EXPECT_EQ(p.Wait(10s), 0);
}

// Title and focus reports on a terminal that has both: saved and reports on at the start, the
// title set with its control characters shown as pictures, and both given back on the way out.
TEST(Pty, TitleAndFocusReportsOnAndBackOff) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "Ctrl+C");
    PtyProcess p(app("attention"), 80, 24);
    ASSERT_TRUE(p.WaitForOutput("READY-MARK", 20s));
    const std::string title = "\x1b]2;t\u241b\\\u241b]0;owned\u2407 ";
    ASSERT_TRUE(p.WaitForOutput(title + "0\x1b\\", 20s)) << testing::PrintToString(p.Output());
    const std::string start = p.Output();
    const std::size_t enter = start.find("\x1b[?1049h");
    ASSERT_NE(enter, std::string::npos);
    EXPECT_NE(start.find("\x1b[22;0t\x1b[?1004h", enter), std::string::npos)
        << "title saved and focus reports on as the screen is entered";
    EXPECT_EQ(start.find("\x07"), std::string::npos) << "no BEL: the title ends with ST";

    p.Write("\x1b[O");
    ASSERT_TRUE(p.WaitForOutput(title + "1\x1b\\", 20s));
    p.Write("\x1b[I");
    ASSERT_TRUE(p.WaitForOutput(title + "11\x1b\\", 20s));
    if (signal) {
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(20s), 128 + SIGTERM);
    } else {
      p.Write("\x03");
      EXPECT_EQ(p.Wait(20s), 0);
    }
    const std::string out = p.Output();
    const std::size_t restore = out.rfind(kRestore);
    ASSERT_NE(restore, std::string::npos);
    EXPECT_EQ(out.substr(restore + kRestore.size()), signal ? "" : "RUN-RETURNED\r\n");
    EXPECT_LT(out.rfind(title), restore);
  }
}

// A hang-up, interrupt, quit or terminate signal at any moment of start-up or of the loop,
// with keys streaming in or not, ends the program with that signal, and the terminal is
// restored whenever the program had changed it.
TEST(Pty, FatalSignalAtAnyMomentEndsTheProgram) {
  const int signals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
  // The time to the first drawing sets the range of moments: start-up, then as long again
  // inside the loop.
  std::chrono::microseconds span{};
  {
    const auto start = std::chrono::steady_clock::now();
    PtyProcess p(app("plain"));
    ASSERT_TRUE(p.WaitForOutput("READY-MARK", 20s));
    span = std::chrono::duration_cast<std::chrono::microseconds>(
        2 * (std::chrono::steady_clock::now() - start));
    p.Write("\x03");
    ASSERT_EQ(p.Wait(20s), 0);
  }
  std::mt19937 rng(std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + testsupport::StressBudget();
  int runs = 0;
  while (runs < 4 || std::chrono::steady_clock::now() < end) {
    const int sig = signals[runs % 4];
    const bool typing = (runs / 4) % 2 == 1;
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, span.count())(rng));
    SCOPED_TRACE("run " + std::to_string(runs) + ", signal " + std::to_string(sig) + " after " +
                 std::to_string(delay.count()) + " us" + (typing ? ", typing" : ""));
    ++runs;
    PtyProcess p(app("plain"));
    std::atomic<bool> stop{false};
    std::thread typist;
    if (typing) {
      typist = std::thread([&] {
        while (!stop && p.Write("ab\x7f")) std::this_thread::sleep_for(1ms);
      });
    }
    std::this_thread::sleep_for(delay);
    p.Signal(sig);
    const auto status = p.Wait(30s);
    if (!status) std::printf("still running:\n%s", describe(p.Pid()).c_str());
    stop = true;
    if (typist.joinable()) typist.join();
    ASSERT_EQ(status, 128 + sig) << p.Output();
    EXPECT_TRUE(restored(p.Settings()));
    const std::string out = p.Output();
    const std::size_t enter = out.rfind("\x1b[?1049h");
    if (enter != std::string::npos) {
      EXPECT_NE(out.find("\x1b[?1049l", enter), std::string::npos) << "alternate screen left";
      const std::size_t restore = out.rfind(kRestore);
      ASSERT_NE(restore, std::string::npos);
      // Nothing after the restore but, while typing goes on, the terminal's own echo of it.
      const std::string tail = out.substr(restore + kRestore.size());
      EXPECT_EQ(tail.find_first_not_of(typing ? std::string_view("ab\b ") : std::string_view()),
                std::string::npos)
          << ::testing::PrintToString(tail);
    }
    if (HasFatalFailure() || HasFailure()) break;
  }
  std::printf("%d runs\n", runs);
}

}  // namespace
