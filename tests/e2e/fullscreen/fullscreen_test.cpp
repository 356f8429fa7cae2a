// The chat window as a user sees it: the real binary in a tmux pane, talking to the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/tmux.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::TmuxPane;
using testsupport::WsServer;

constexpr auto kWait = 20s;  // generous: CI runs this under sanitizers on two loaded cores

struct Chat {
  testsupport::TempDir home;
  std::unique_ptr<TmuxPane> pane;
  std::shared_ptr<testsupport::WsSession> session;

  Chat(WsServer& server, std::vector<std::string> extra, std::string term = "tmux-256color") {
    std::vector<std::string> argv = {testsupport::MurmurinoPath(),
                                     "--server",
                                     server.Address(),
                                     "--room",
                                     "dev",
                                     "--alias",
                                     "bob"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pane = std::make_unique<TmuxPane>(TmuxPane::Options{
        .argv = argv,
        .env = {{"COLORTERM", "truecolor"},
                {"XDG_CONFIG_HOME", home.Path()},
                {"HOME", home.Path()}},
        .unset_env = {"NO_COLOR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"},
        .term = std::move(term)});
  }

  void Connect(WsServer& server) {
    session = server.NextSession(kWait);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(pane->WaitForScreen("mention someone with @name", kWait)) << pane->Capture();
  }
};

std::size_t count(const std::string& s, char c) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

TEST(FullScreen, WelcomeLinesColoursMentionsAndOwnMessages) {
  WsServer server;
  Chat chat(server, {"--no-tls"});
  chat.Connect(server);
  EXPECT_FALSE(chat.session->Request().Query().empty());
  for (const auto& [k, v] : chat.session->Request().Query()) EXPECT_NE(k, "mode");

  const std::string screen = chat.pane->Capture();
  EXPECT_NE(screen.find("murmurino · " + server.Address() + " · room dev"), std::string::npos);
  EXPECT_NE(screen.find("not encrypted (--no-tls)"), std::string::npos);
  EXPECT_NE(screen.find("Enter send · PgUp/PgDn scroll · Ctrl+C quit"), std::string::npos);
  EXPECT_NE(screen.find(" dev · bob "), std::string::npos) << "title";
  EXPECT_NE(screen.find("type a message…"), std::string::npos) << "placeholder";

  chat.session->SendText("alice: hello [red]there");
  ASSERT_TRUE(chat.pane->WaitForScreen("alice: hello [red]there", kWait)) << chat.pane->Capture();
  // alice's name in her palette colour #7fb3d5.
  EXPECT_NE(chat.pane->Capture(true).find("38;2;127;179;213m"), std::string::npos);

  chat.session->SendText("alice joined");
  chat.session->SendText("note @bob without a sender");
  ASSERT_TRUE(chat.pane->WaitForScreen("note @bob without a sender", kWait));
  EXPECT_EQ(count(chat.pane->RawOutput(), '\a'), 0u);
  const std::string plain = chat.pane->Capture();
  EXPECT_TRUE(std::regex_search(plain, std::regex("\\d\\d:\\d\\d alice: hello")));
  EXPECT_TRUE(std::regex_search(plain, std::regex("│alice joined")));  // no time stamp

  chat.session->SendBinary("carol: hey @Bob, look");
  ASSERT_TRUE(chat.pane->WaitForScreen("carol: hey @Bob, look", kWait));
  ASSERT_TRUE(chat.pane->WaitForRaw("\a", kWait));
  EXPECT_EQ(count(chat.pane->RawOutput(), '\a'), 1u);
  // The body in bold amber #f2b04f.
  EXPECT_TRUE(
      std::regex_search(chat.pane->Capture(true),
                        std::regex("1m.*38;2;242;176;79m.*hey @Bob|38;2;242;176;79m.*1m.*hey")));

  chat.pane->SendKeys("hi @bob [red]", true);
  chat.pane->SendKeys("Enter");
  const auto sent = chat.session->NextMessage(kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data, "hi @bob [red]");
  EXPECT_TRUE(sent->text);
  ASSERT_TRUE(chat.pane->WaitForScreen("bob: hi @bob [red]", kWait));
  EXPECT_EQ(count(chat.pane->RawOutput(), '\a'), 1u) << "own mentions never ring";

  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
}

TEST(FullScreen, InputBoxGrowsAndPagingHoldsTheView) {
  WsServer server;
  Chat chat(server, {"--no-tls"});
  chat.Connect(server);
  for (int i = 1; i <= 60; ++i) chat.session->SendText("line " + std::to_string(i) + " end");
  ASSERT_TRUE(chat.pane->WaitForScreen("line 60 end", kWait));

  chat.pane->SendKeys("PPage");
  ASSERT_TRUE(chat.pane->WaitForScreen("line 40 end", kWait)) << chat.pane->Capture();
  EXPECT_EQ(chat.pane->Capture().find("line 60 end"), std::string::npos);
  chat.session->SendText("line 61 end");
  // Lines that arrive while scrolled back do not move the view. Each mention rings once its line
  // is in the pane; the second bell comes after the redraw that followed line 61 and the first.
  const std::size_t bells = count(chat.pane->RawOutput(), '\a');
  chat.session->SendText("alice: sync @bob");
  chat.session->SendText("alice: sync again @bob");
  ASSERT_TRUE(chat.pane->WaitUntilRaw(
      [&](const std::string& raw) { return count(raw, '\a') >= bells + 2; }, kWait));
  EXPECT_EQ(chat.pane->Capture().find("line 61 end"), std::string::npos);
  chat.pane->SendKeys("x", true);  // typing brings the newest line back
  ASSERT_TRUE(chat.pane->WaitForScreen("line 61 end", kWait)) << chat.pane->Capture();

  // 80 columns: the box's inner width is 78; 100 cells of text need two rows, a box of four.
  struct Box {
    int rows = -1;
    std::size_t ys = 0;  // the y's typed so far that the box shows
  };
  auto box = [](const std::string& s) {
    const auto top = s.rfind("╔");
    const auto bottom = s.rfind("╚");
    if (top == std::string::npos || bottom == std::string::npos || bottom < top) return Box{};
    const std::string inside = s.substr(top, bottom - top);
    return Box{static_cast<int>(count(inside, '\n')) + 1, count(inside, 'y')};
  };
  EXPECT_EQ(box(chat.pane->Capture()).rows, 3);
  chat.pane->SendKeys(std::string(99, 'y'), true);
  // Once the box shows every key it has grown by exactly one row.
  std::string screen;
  ASSERT_TRUE(chat.pane->WaitUntilScreen(
      [&](const std::string& s) {
        screen = s;
        return box(s).ys == 99;
      },
      kWait))
      << chat.pane->Capture();
  EXPECT_EQ(box(screen).rows, 4) << screen;
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
}

TEST(FullScreen, CtrlCRestoresTheTerminalAndSendsNoCloseFrame) {
  WsServer server;
  Chat chat(server, {"--no-tls"});
  chat.Connect(server);
  chat.pane->SendKeys("unsent text", true);
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
  EXPECT_TRUE(chat.session->WaitEnded(kWait));
  EXPECT_FALSE(chat.session->WaitClose(100ms)) << "no WebSocket close frame on Ctrl+C";
  EXPECT_EQ(chat.pane->Stderr(), "");
  EXPECT_TRUE(chat.pane->TermiosRestored());
  ASSERT_TRUE(chat.pane->WaitForRaw("\x1b[?1049l", kWait)) << "alternate screen left";
  // The restore (tmux-256color, 80x24) is the last thing written: cursor shown, focus reports
  // off, the title given back, the main screen; nothing after it.
  const std::string restore =
      "\x1b[m\x0f\x1b[1;24r\x1b[34h\x1b[?25h\x1b[?1l\x1b>\x1b[?1004l\x1b[23;0t\x1b[?1049l";
  EXPECT_TRUE(chat.pane->WaitUntilRaw(
      [&](const std::string& raw) { return raw.ends_with(restore); }, kWait))
      << ::testing::PrintToString(
             chat.pane->RawOutput().substr(chat.pane->RawOutput().rfind("\x1b[?25l")));
}

TEST(FullScreen, ServerEndsTheConnection) {
  const struct {
    std::function<void(testsupport::WsSession&)> end;
    std::string message;
  } cases[] = {
      {[](testsupport::WsSession& s) { s.Close(1000, "bye"); },
       "connection closed: websocket: close 1000 (normal): bye\n"},
      {[](testsupport::WsSession& s) { s.Drop(); },
       "connection closed: websocket: close 1006 (abnormal closure): unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    WsServer server;
    Chat chat(server, {"--no-tls"});
    chat.Connect(server);
    c.end(*chat.session);
    EXPECT_EQ(chat.pane->WaitForExit(kWait), 1) << c.message;
    const std::string err = chat.pane->Stderr();
    EXPECT_TRUE(
        std::regex_match(err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.|\n)*")))
        << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(chat.pane->TermiosRestored());
    // The message comes after the terminal was handed back, so it stays on the main screen.
    EXPECT_TRUE(chat.pane->WaitForRaw("\x1b[?1049l", kWait));
  }
}

TEST(FullScreen, TerminalTypeErrors) {
  const struct {
    std::string term, message;
  } cases[] = {
      {"", "terminal entry not found: term not set\n"},
      {"no-such-terminal-type", "terminal entry not found\n"},
  };
  for (const auto& c : cases) {
    WsServer server;
    Chat chat(server, {"--no-tls"}, c.term);
    EXPECT_EQ(chat.pane->WaitForExit(kWait), 1);
    const std::string err = chat.pane->Stderr();
    EXPECT_EQ(err.substr(std::min<std::size_t>(20, err.size())), c.message) << err;
  }
}

TEST(FullScreen, FirstTlsContactShowsStatusAndTrustNotice) {
  const auto key = testsupport::Key::GenerateEc();
  const auto cert = testsupport::IssueSelfSigned(
      key, {.common_name = "localhost", .ip_addresses = {"127.0.0.1"}});
  WsServer server(testsupport::TlsIdentity{cert.Pem(), key.Pem()});
  Chat chat(server, {});
  chat.Connect(server);
  const std::string screen = chat.pane->Capture();
  EXPECT_TRUE(
      std::regex_search(screen, std::regex("encrypted · TLS 1\\.3 · SHA256:[A-Za-z0-9+/]{12}…")))
      << screen;
  EXPECT_NE(screen.find("* trusting new server " + server.Address()), std::string::npos) << screen;
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
  // Ctrl+C ends the connection at once: TLS closed cleanly, and no WebSocket close frame.
  ASSERT_TRUE(chat.session->WaitEnded(kWait));
  EXPECT_TRUE(chat.session->CloseNotifyReceived());
  EXPECT_FALSE(chat.session->WaitClose(0ms));
}

}  // namespace
