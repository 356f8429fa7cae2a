// Tab completion of aliases and the unread count, as a user sees them: the real binary in a tmux
// pane, talking to the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

  explicit Chat(WsServer& server) {
    pane = std::make_unique<TmuxPane>(
        TmuxPane::Options{.argv = {testsupport::MurmurinoPath(), "--server", server.Address(),
                                   "--room", "dev", "--alias", "carol", "--no-tls"},
                          .env = {{"COLORTERM", "truecolor"},
                                  {"XDG_CONFIG_HOME", home.Path()},
                                  {"HOME", home.Path()}},
                          .unset_env = {"NO_COLOR", "HTTP_PROXY", "http_proxy"}});
    session = server.NextSession(kWait);
  }

  bool Shows(const std::string& text) { return pane->WaitForScreen(text, kWait); }
  bool Gone(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pane->Capture().find(text) != std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // What the server received next.
  std::string Received() {
    const auto message = session->NextMessage(kWait);
    return message ? message->data : "(nothing)";
  }
  // The screen row holding `text`.
  std::string RowWith(const std::string& text) {
    const std::string screen = pane->Capture();
    const auto at = screen.find(text);
    if (at == std::string::npos) return {};
    const auto start = screen.rfind('\n', at);
    const auto end = screen.find('\n', at);
    return screen.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos
                             ? std::string::npos
                             : end - (start == std::string::npos ? 0 : start + 1));
  }
};

TEST(FullScreenTab, CompletesAndCyclesAliasesSeen) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  ASSERT_TRUE(chat.Shows("mention someone with @name")) << chat.pane->Capture();

  chat.session->SendText("alice: hello");
  ASSERT_TRUE(chat.Shows("alice: hello"));
  chat.pane->SendKeys("@al", true);
  chat.pane->SendKeys("Tab");
  ASSERT_TRUE(chat.Shows("@alice")) << chat.pane->Capture();
  chat.pane->SendKeys("Enter");
  EXPECT_EQ(chat.Received(), "@alice");

  // Two candidates: the most recent first, then each Tab the next one.
  chat.session->SendText("alan joined");
  ASSERT_TRUE(chat.Shows("alan joined"));
  chat.pane->SendKeys("@AL", true);
  chat.pane->SendKeys("Tab");
  ASSERT_TRUE(chat.Shows("@alan")) << chat.pane->Capture();
  chat.pane->SendKeys("Tab");
  ASSERT_TRUE(chat.Shows("@alice")) << chat.pane->Capture();
  ASSERT_TRUE(chat.Gone("@alan"));
  chat.pane->SendKeys("Tab");
  ASSERT_TRUE(chat.Shows("@alan")) << chat.pane->Capture();
  chat.pane->SendKeys(" hi", true);
  chat.pane->SendKeys("Enter");
  EXPECT_EQ(chat.Received(), "@alan hi");

  // At the start of the text: the alias and ": ".
  chat.session->SendText("bob: anyone?");
  ASSERT_TRUE(chat.Shows("bob: anyone?"));
  chat.pane->SendKeys("bo", true);
  chat.pane->SendKeys("Tab");
  chat.pane->SendKeys("me", true);
  ASSERT_TRUE(chat.Shows("bob: me")) << chat.pane->Capture();
  chat.pane->SendKeys("Enter");
  EXPECT_EQ(chat.Received(), "bob: me");

  // Nothing to complete: Tab is what it was, a tab in the text.
  chat.pane->SendKeys("zz", true);
  chat.pane->SendKeys("Tab");
  chat.pane->SendKeys("Enter");
  EXPECT_EQ(chat.Received(), "zz\t");

  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
}

TEST(FullScreenUnread, CountWhileScrolledUpGoneAtTheEnd) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  ASSERT_TRUE(chat.Shows("mention someone with @name")) << chat.pane->Capture();
  for (int i = 1; i <= 60; ++i) chat.session->SendText("line " + std::to_string(i) + " end");
  ASSERT_TRUE(chat.Shows("line 60 end"));

  chat.pane->SendKeys("PPage");
  ASSERT_TRUE(chat.Gone("line 60 end")) << chat.pane->Capture();
  chat.session->SendText("alice: one");
  chat.session->SendText("dave: hey @Carol");
  chat.session->SendText("erin joined");
  ASSERT_TRUE(chat.Shows("\u25bc 3 new \u00b7 1 mention")) << chat.pane->Capture();
  // On the pane's bottom border, right-aligned, in the border's mint.
  const std::string row = chat.RowWith("\u25bc 3 new");
  EXPECT_EQ(row.rfind("\u2514", 0), 0u) << row;
  EXPECT_TRUE(row.ends_with("\u2500 \u25bc 3 new \u00b7 1 mention \u2500\u2518")) << row;
  {
    // The row changes no colour: it is all in the mint the border is drawn in.
    const std::string coloured = chat.pane->Capture(true);
    const auto at = coloured.find("\u25bc 3 new");
    ASSERT_NE(at, std::string::npos);
    const auto start = coloured.rfind('\n', at);
    const auto end = coloured.find('\n', at);
    EXPECT_EQ(coloured.substr(start, end - start).find('\x1b'), std::string::npos) << coloured;
    const auto sgr = coloured.rfind("\x1b[", start);
    EXPECT_EQ(coloured.substr(sgr, 19), "\x1b[38;2;114;227;166m") << coloured;
  }
  EXPECT_EQ(chat.pane->Capture().find("alice: one"), std::string::npos) << "the view stays";

  for (int i = 0; i < 4; ++i) chat.pane->SendKeys("NPage");
  ASSERT_TRUE(chat.Shows("erin joined")) << chat.pane->Capture();
  ASSERT_TRUE(chat.Gone("new")) << chat.pane->Capture();
  // A rule row right above the first line that arrived while scrolled up.
  const std::string screen = chat.pane->Capture();
  const auto first = screen.find("alice: one");
  ASSERT_NE(first, std::string::npos);
  const auto above = screen.rfind('\n', screen.rfind('\n', first) - 1);
  EXPECT_EQ(screen.substr(above + 1, std::string("\u2502\u2500\u2500\u2500").size()),
            "\u2502\u2500\u2500\u2500")
      << screen;

  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
}

}  // namespace
