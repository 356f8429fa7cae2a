// Ctrl+R as a user drives it: the real binary in a tmux pane, keys as tmux sends them, and the
// messages as the server gets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    pane = std::make_unique<TmuxPane>(TmuxPane::Options{
        .argv = {testsupport::MurmurinoPath(), "--server", server.Address(), "--room", "dev",
                 "--alias", "bob", "--no-tls"},
        .env = {{"XDG_CONFIG_HOME", home.Path()}, {"HOME", home.Path()}},
        .unset_env = {"NO_COLOR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}});
    session = server.NextSession(kWait);
    if (session != nullptr) pane->WaitForScreen("mention someone with @name", kWait);
  }

  // The input box as shown: its top border and its first row of text.
  struct Box {
    std::string border;
    std::string text;
    bool operator==(const Box&) const = default;
  };
  Box Shown() const {
    const std::string s = pane->Capture();
    const std::size_t top = s.rfind("╔");
    if (top == std::string::npos) return {"<no box>", ""};
    const std::size_t eol = s.find('\n', top);
    Box box{s.substr(top, eol - top), ""};
    std::string row = s.substr(eol + 1, s.find('\n', eol + 1) - eol - 1);
    row = row.substr(row.find("║") + 3);
    row = row.substr(0, row.rfind("║"));
    while (!row.empty() && row.back() == ' ') row.pop_back();
    box.text = row;
    return box;
  }

  // Waits until the box shows `text` and its border holds `label` (or no label at all).
  bool Shows(const std::string& text, const std::string& label) const {
    for (auto until = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      const Box box = Shown();
      const bool bordered = label.empty() ? box.border.find("search") == std::string::npos
                                          : box.border.find(label) != std::string::npos;
      if (box.text == text && bordered) return true;
    }
    return false;
  }
};

// Ctrl+R over twenty sent messages: found, found again further back, taken into the box by
// Enter without being sent; Ctrl+G and Esc give back the draft; no match is said so.
TEST(Search, CtrlRThroughTwentySentMessages) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    if (i == 4) {
      sent.push_back("deploy staging first");
    } else if (i == 13) {
      sent.push_back("then deploy prod");
    } else {
      sent.push_back("message " + std::to_string(i));
    }
  }
  for (const std::string& text : sent) {
    chat.pane->SendKeys(text, true);
    chat.pane->SendKeys("Enter");
    ASSERT_EQ(chat.session->NextMessage(kWait).value_or(testsupport::WsMessage{}).data, text);
  }
  chat.pane->SendKeys("half-typed", true);
  ASSERT_TRUE(chat.Shows("half-typed", ""));

  // Ctrl+G gives back the draft.
  chat.pane->SendKeys("C-r");
  EXPECT_TRUE(chat.Shows("half-typed", " search:  ")) << chat.pane->Capture();
  chat.pane->SendKeys("deploy", true);
  EXPECT_TRUE(chat.Shows("then deploy prod", " search: deploy ")) << chat.pane->Capture();
  chat.pane->SendKeys("C-g");
  EXPECT_TRUE(chat.Shows("half-typed", "")) << chat.pane->Capture();

  // Found, and found again further back; Enter leaves it in the box.
  chat.pane->SendKeys("C-r");
  chat.pane->SendKeys("deploy", true);
  EXPECT_TRUE(chat.Shows("then deploy prod", " search: deploy ")) << chat.pane->Capture();
  chat.pane->SendKeys("C-r");
  EXPECT_TRUE(chat.Shows("deploy staging first", " search: deploy ")) << chat.pane->Capture();
  chat.pane->SendKeys("Enter");
  EXPECT_TRUE(chat.Shows("deploy staging first", "")) << chat.pane->Capture();
  EXPECT_FALSE(chat.session->NextMessage(1s).has_value()) << "Enter only took the match";

  // No match, said on the border; Esc (a lone ESC, after the wait for a sequence) gives back
  // what the box held.
  chat.pane->SendKeys("C-r");
  chat.pane->SendKeys("zzz", true);
  EXPECT_TRUE(chat.Shows("deploy staging first", " search (no match): zzz "))
      << chat.pane->Capture();
  chat.pane->SendKeys("Escape");
  EXPECT_TRUE(chat.Shows("deploy staging first", "")) << chat.pane->Capture();

  // The match was in the box all along: the next Enter sends it.
  chat.pane->SendKeys("Enter");
  EXPECT_EQ(chat.session->NextMessage(kWait).value_or(testsupport::WsMessage{}).data,
            "deploy staging first");
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
  EXPECT_FALSE(chat.session->NextMessage(1s).has_value());
}

}  // namespace
