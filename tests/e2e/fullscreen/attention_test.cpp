// What brings the user back, as a user sees it with the real binary and the test server: Alt+P /
// Alt+N between mentions and the terminal's title in tmux; focus reports and links on a
// pseudo-terminal whose bytes are replayed on a small terminal model.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/tmux.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::PtyProcess;
using testsupport::TmuxPane;
using testsupport::WsServer;

constexpr auto kWait = 30s;  // generous: CI runs this under sanitizers on two loaded cores
const std::string kDot = " \u00b7 ";

// The first row of the message pane: the screen's second row, inside the border.
std::string paneTop(const std::string& screen) {
  const std::size_t start = screen.find('\n') + 1;
  std::string row = screen.substr(start, screen.find('\n', start) - start);
  row = row.substr(std::string_view("\u2502").size());
  row = row.substr(0, row.rfind("\u2502"));
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

TEST(FullScreenAttention, AltPAndAltNBetweenMentionsAndTheTitleInTmux) {
  WsServer server;
  testsupport::TempDir home;
  TmuxPane pane(
      TmuxPane::Options{.argv = {testsupport::MurmurinoPath(), "--server", server.Address(),
                                 "--room", "dev", "--alias", "bob", "--no-tls"},
                        .env = {{"XDG_CONFIG_HOME", home.Path()}, {"HOME", home.Path()}},
                        .unset_env = {"NO_COLOR", "HTTP_PROXY", "http_proxy"},
                        .title = "the shell's title"});
  const auto session = server.NextSession(kWait);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(pane.WaitForScreen("mention someone with @name", kWait)) << pane.Capture();
  const auto titled = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pane.Title() != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return pane.Title() == want;
  };
  EXPECT_TRUE(titled("murmurino" + kDot + "dev")) << pane.Title();

  const auto line = [](int i) {
    const bool mention = i == 40 || i == 90 || i == 150;
    return "line " + std::to_string(i) + (mention ? " @bob" : "");
  };
  for (int i = 0; i < 200; ++i) session->SendText("alice: " + line(i));
  ASSERT_TRUE(pane.WaitForScreen(line(199), kWait)) << pane.Capture();
  const std::string lastPage = paneTop(pane.Capture());
  // The pane's top row after a key: the mention's line (after its time stamp), or any row.
  const auto after = [&](const std::string& key, const std::string& want) {
    pane.SendKeys(key);
    return pane.WaitUntilScreen([&](const std::string& s) { return paneTop(s).ends_with(want); },
                                kWait);
  };
  for (const int i : {150, 90, 40}) EXPECT_TRUE(after("M-p", " alice: " + line(i))) << i;
  for (const int i : {90, 150}) EXPECT_TRUE(after("M-n", " alice: " + line(i))) << i;
  EXPECT_TRUE(after("M-n", lastPage)) << "the last full page\n" << pane.Capture();

  // Scrolled back, the title counts what arrives below.
  ASSERT_TRUE(after("M-p", " alice: " + line(150)));
  session->SendText("carol: one");
  EXPECT_TRUE(titled("murmurino" + kDot + "dev" + kDot + "1 new")) << pane.Title();
  session->SendText("dave: hey @bob");
  EXPECT_TRUE(titled("murmurino" + kDot + "dev" + kDot + "2 new" + kDot + "1 mention"))
      << pane.Title();

  pane.SendKeys("C-c");
  EXPECT_EQ(pane.WaitForExit(kWait), 0);
  EXPECT_EQ(pane.Title(), "the shell's title");
}

testsupport::Spawn murmurino(const WsServer& server, const testsupport::TempDir& home) {
  testsupport::Spawn s;
  s.program = testsupport::MurmurinoPath();
  s.args = {"--server", server.Address(), "--room", "dev", "--alias", "bob", "--no-tls"};
  s.env = {{"TERM", "xterm-256color"},       {"HOME", home.Path()},
           {"XDG_CONFIG_HOME", home.Path()}, {"COLORTERM", "truecolor"},
           {"NO_COLOR", std::nullopt},       {"HTTP_PROXY", std::nullopt},
           {"http_proxy", std::nullopt}};
  return s;
}

// The last window title set in `out`.
std::string lastTitle(const std::string& out) {
  const std::size_t at = out.rfind("\x1b]2;");
  if (at == std::string::npos) return {};
  const std::size_t end = out.find("\x1b\\", at);
  return end == std::string::npos ? std::string() : out.substr(at + 4, end - at - 4);
}

// The window on a pseudo-terminal, and its screen as the bytes written so far draw it.
struct Chat {
  testsupport::TempDir home;
  std::unique_ptr<PtyProcess> pty;
  std::shared_ptr<testsupport::WsSession> session;

  explicit Chat(WsServer& server) {
    pty = std::make_unique<PtyProcess>(murmurino(server, home), 80, 24);
    session = server.NextSession(kWait);
    EXPECT_NE(session, nullptr);
    EXPECT_TRUE(pty->WaitForOutput("bell", kWait)) << pty->Output();
  }
  bool Titled(const std::string& title) {
    return pty->WaitForOutput("\x1b]2;" + title + "\x1b\\", kWait);
  }
  // Whether `out` draws `text` on the screen; output cut in the middle of a sequence counts up
  // to it.
  static bool Shows(const std::string& out, const std::string& text) {
    tui::testing::Emulator emu(80, 24);
    (void)emu.Feed(out);
    for (int y = 0; y < emu.Height(); ++y) {
      if (emu.Row(y).find(text) != std::string::npos) return true;
    }
    return false;
  }
  tui::testing::Emulator Screen() {
    tui::testing::Emulator emu(80, 24);
    EXPECT_TRUE(emu.Feed(pty->Output())) << emu.error;
    return emu;
  }
};

TEST(FullScreenFocus, LinesThatCameWhileAwayWaitBelowTheRule) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "ended by SIGTERM" : "ended by Ctrl+C");
    WsServer server;
    Chat chat(server);
    ASSERT_NE(chat.session, nullptr);
    const std::string start = chat.pty->Output();
    const std::size_t enter = start.find("\x1b[?1049h");
    ASSERT_NE(enter, std::string::npos);
    EXPECT_NE(start.find("\x1b[?1004h", enter), std::string::npos) << "focus reports on";
    const std::string room = "murmurino" + kDot + "dev";
    ASSERT_TRUE(chat.Titled(room));
    for (int i = 0; i < 3; ++i) chat.session->SendText("alice: before " + std::to_string(i));
    ASSERT_TRUE(chat.pty->WaitForOutput("before 2", kWait));

    ASSERT_TRUE(chat.pty->Write("ab\x1b[Ocd"));
    // The loop handles the report with the keys around it, before any line that comes later.
    ASSERT_TRUE(chat.pty->WaitUntil([](const std::string& out) { return Chat::Shows(out, "abcd"); },
                                    kWait));
    // Lines now count, though the view follows them; the title says how many.
    chat.session->SendText("alice: away 0");
    ASSERT_TRUE(chat.Titled(room + kDot + "1 new"));
    for (int i = 1; i < 5; ++i) chat.session->SendText("alice: away " + std::to_string(i));
    ASSERT_TRUE(chat.Titled(room + kDot + "5 new"));
    ASSERT_TRUE(chat.pty->Write("\x1b[I"));
    // Back: all of them in view, so all seen.
    ASSERT_TRUE(
        chat.pty->WaitUntil([&](const std::string& out) { return lastTitle(out) == room; }, kWait));

    // The rule row right above the first line that came while away.
    const tui::testing::Emulator emu = chat.Screen();
    int first = -1;
    for (int y = 0; y < 24 && first < 0; ++y) {
      if (emu.Row(y).find("alice: away 0") != std::string::npos) first = y;
    }
    ASSERT_GT(first, 0);
    EXPECT_TRUE(emu.Row(first - 1).starts_with("\u2502\u2500\u2500\u2500\u2500"))
        << emu.Row(first - 1);
    EXPECT_NE(emu.Row(first - 2).find("alice: before 2"), std::string::npos);

    ASSERT_TRUE(chat.pty->Write("\r"));
    const auto message = chat.session->NextMessage(kWait);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->data, "abcd") << "focus reports are never text";
    ASSERT_TRUE(chat.pty->WaitForOutput("abcd", kWait));

    if (signal) {
      chat.pty->Signal(SIGTERM);
      EXPECT_EQ(chat.pty->Wait(kWait), 128 + SIGTERM);
    } else {
      chat.pty->Write("\x03");
      EXPECT_EQ(chat.pty->Wait(kWait), 0);
    }
    // Focus reports off and the title given back, as the last thing written.
    EXPECT_TRUE(chat.pty->Output().ends_with("\x1b[?1004l\x1b[23;0t\x1b[?1049l\x1b[23;0;0t"))
        << testing::PrintToString(chat.pty->Output().substr(chat.pty->Output().size() - 80));
  }
}

TEST(FullScreenLinks, AddressesInBodiesAreLinksAndOnlyThey) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  chat.session->SendText("alice: two https://a.example/one?x=1 and http://b.example/[two]");
  chat.session->SendText(
      "alice: none http://c.example/\x1b]8;;http://evil.example\x1b\\x 'http://d.example/' "
      "http://e.example/\"q END");
  ASSERT_TRUE(chat.pty->WaitForOutput("END", kWait));
  const std::string out = chat.pty->Output();
  std::vector<std::string> targets;
  for (std::size_t at = out.find("\x1b]8;id="); at != std::string::npos;
       at = out.find("\x1b]8;id=", at + 1)) {
    const std::size_t semi = out.find(';', at + 7);
    targets.push_back(out.substr(semi + 1, out.find("\x1b\\", semi) - semi - 1));
  }
  EXPECT_EQ(targets,
            (std::vector<std::string>{"https://a.example/one?x=1", "http://b.example/[two]"}));

  // On screen: the text as sent, and exactly the addresses' cells linked.
  const tui::testing::Emulator emu = chat.Screen();
  int row = -1;
  for (int y = 0; y < 24 && row < 0; ++y) {
    if (emu.Row(y).find("alice: two") != std::string::npos) row = y;
  }
  ASSERT_GE(row, 0);
  EXPECT_NE(emu.Row(row).find("two https://a.example/one?x=1 and http://b.example/[two]"),
            std::string::npos)
      << emu.Row(row);
  int linked = 0;
  std::vector<std::string> labels;
  for (int x = 0; x < 80; ++x) {
    const std::string& l = emu.Link(x, row);
    if (l.empty()) continue;
    ++linked;
    if (labels.empty() || labels.back() != l) labels.push_back(l);
  }
  EXPECT_EQ(linked, 25 + 22) << "the cells of the two addresses, no others";
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_TRUE(labels[0].ends_with(" https://a.example/one?x=1")) << labels[0];
  EXPECT_TRUE(labels[1].ends_with(" http://b.example/[two]")) << labels[1];
  EXPECT_NE(labels[0].substr(0, labels[0].find(' ')), labels[1].substr(0, labels[1].find(' ')))
      << "an id per address";
  chat.pty->Write("\x03");
  EXPECT_EQ(chat.pty->Wait(kWait), 0);
}

}  // namespace
