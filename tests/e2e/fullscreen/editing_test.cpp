// The input box's editing keys, history and multi-line messages as a user drives them: the
// real binary in a tmux pane, keys as tmux sends them, and the messages as the server gets them.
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

// Typed text, or a key by its tmux name.
struct Input {
  std::string keys;
  bool literal;
};
Input T(std::string text) {
  return {std::move(text), true};
}
Input K(std::string name) {
  return {std::move(name), false};
}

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

  void Send(const std::vector<Input>& inputs) {
    for (const Input& in : inputs) pane->SendKeys(in.keys, in.literal);
  }

  // The message the server got next.
  std::string Next() {
    const auto m = session->NextMessage(kWait);
    return m ? m->data : "<nothing arrived>";
  }

  // The input box's rows, between its borders, empty rows left out.
  std::string Box() const {
    const std::string s = pane->Capture();
    std::string rows;
    std::size_t at = s.rfind("╔");
    const std::size_t bottom = s.rfind("╚");
    if (at == std::string::npos || bottom == std::string::npos) return "<no box>";
    for (at = s.find('\n', at) + 1; at < bottom; at = s.find('\n', at) + 1) {
      std::string row = s.substr(at, s.find('\n', at) - at);
      row = row.substr(row.find("║") + 3);
      row = row.substr(0, row.rfind("║"));
      while (!row.empty() && row.back() == ' ') row.pop_back();
      if (!row.empty()) rows += (rows.empty() ? "" : "\n") + row;
    }
    return rows;
  }

  // Waits until the box shows `text`.
  bool BoxShows(const std::string& text) const {
    for (auto until = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (Box() == text) return true;
    }
    return false;
  }
};

// Each editing key on a text with wide characters and an emoji (a skin-tone sequence): the
// typed "|" shows at the server where the cursor was, and the text what the key left of it.
TEST(Editing, EachKeyOnWideCharactersAndEmoji) {
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::string sent;
  };
  const Case cases[] = {
      {"Ctrl+A",
       {T("one"), K("C-j"), T("日本 👍🏽 two"), K("C-a"), T("|")},
       "one\n|日本 👍🏽 two"},
      {"Home",
       {T("x"), K("C-j"), T("日本👍🏽 x"), K("Home"), T("|")},
       "x\n|日本👍🏽 x"},
      {"Ctrl+E",
       {T("a日👍🏽"), K("C-j"), T("b"), K("C-b"), K("C-b"), K("C-a"), K("C-e"), T("|")},
       "a日👍🏽|\nb"},
      {"End",
       {T("日本👍🏽"), K("C-j"), T("x"), K("C-b"), K("C-b"), K("Home"), K("End"), T("|")},
       "日本👍🏽|\nx"},
      {"Ctrl+B", {T("日本👍🏽x"), K("C-b"), K("C-b"), T("|")}, "日本|👍🏽x"},
      {"Left", {T("日本👍🏽"), K("Left"), K("Left"), T("|")}, "日|本👍🏽"},
      {"Ctrl+F",
       {T("日本👍🏽x"), K("Home"), K("C-f"), K("C-f"), K("C-f"), T("|")},
       "日本👍🏽|x"},
      {"Right", {T("👍🏽日本"), K("Home"), K("Right"), T("|")}, "👍🏽|日本"},
      {"Alt+B",
       {T("hello 日本語, 👍🏽 wörld"), K("M-b"), K("M-b"), T("|")},
       "hello |日本語, 👍🏽 wörld"},
      {"Alt+F",
       {T("hello 日本語, 👍🏽 x"), K("Home"), K("M-f"), K("M-f"), T("|")},
       "hello 日本語|, 👍🏽 x"},
      {"Ctrl+Left",
       {T("hello 日本語, 👍🏽 wörld"), K("C-Left"), T("|")},
       "hello 日本語, 👍🏽 |wörld"},
      {"Ctrl+Right",
       {T("日本語, 👍🏽 x"), K("Home"), K("C-Right"), T("|")},
       "日本語|, 👍🏽 x"},
      {"Ctrl+D", {T("日本👍🏽x"), K("Home"), K("C-d"), K("C-f"), K("C-d")}, "本x"},
      {"Delete", {T("日本👍🏽x"), K("Left"), K("Left"), K("DC")}, "日本x"},
      {"Backspace", {T("日本👍🏽x"), K("Left"), K("BSpace")}, "日本x"},
      {"Ctrl+H", {T("日本👍🏽"), K("C-h"), K("C-h")}, "日"},
      {"Ctrl+W", {T("say 日本-語👍🏽"), K("C-w"), T("|")}, "say |"},
      {"Alt+Backspace", {T("say 日本-語👍🏽"), K("M-BSpace"), T("|")}, "say 日本-|"},
      {"Alt+D", {T("say 日本👍🏽"), K("Home"), K("M-f"), K("M-d"), T("|")}, "say|👍🏽"},
      {"Ctrl+U",
       {T("one"), K("C-j"), T("日本 👍🏽 two"), K("Left"), K("Left"), K("Left"), K("C-u"),
        T("|")},
       "one\n|two"},
      {"Ctrl+K",
       {T("日本 👍🏽"), K("C-j"), T("x"), K("C-a"), K("C-b"), K("C-a"), K("C-f"), K("C-k"),
        T("|")},
       "日|\nx"},
      {"Ctrl+Y after Ctrl+W",
       {T("say 日本👍🏽"), K("C-w"), K("Home"), K("C-y"), T("|")},
       "日本👍🏽|say "},
      {"Ctrl+Y after Ctrl+U",
       {T("日本 👍🏽x"), K("Left"), K("C-u"), K("End"), K("C-y")},
       "x日本 👍🏽"},
      {"Ctrl+Y after Ctrl+K",
       {T("a日本"), K("Home"), K("C-f"), K("C-k"), K("C-y"), K("C-y")},
       "a日本日本"},
      {"Ctrl+Y after Alt+D", {T("日本 x"), K("Home"), K("M-d"), K("End"), K("C-y")}, " x日本"},
      {"Ctrl+Y after Alt+Backspace",
       {T("x 日本👍🏽"), K("M-BSpace"), K("Home"), K("C-y"), T("|")},
       "日本👍🏽|x "},
      {"Ctrl+Y after kills in a row", {T("a b 日本"), K("C-w"), K("C-w"), K("C-y")}, "a b 日本"},
  };
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  for (const Case& c : cases) {
    chat.Send(c.inputs);
    chat.pane->SendKeys("Enter");
    EXPECT_EQ(chat.Next(), c.sent) << c.name << "\n" << chat.pane->Capture();
  }
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
  EXPECT_FALSE(chat.session->NextMessage(1s).has_value()) << "only Enter sends";
}

// Up and Down through three sent messages and back to a half-typed draft, which is kept. (The
// box is read from tmux's screen, which does not keep a skin tone with its emoji: the emoji
// here is a plain one.)
TEST(Editing, HistoryBackToTheDraft) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  for (const std::string text : {"first", "second 日本", "third 😀"}) {
    chat.Send({T(text), K("Enter")});
    ASSERT_EQ(chat.Next(), text);
  }
  chat.Send({T("half-typ")});
  ASSERT_TRUE(chat.BoxShows("half-typ"));
  const std::pair<const char*, const char*> steps[] = {
      {"Up", "third 😀"},       {"Up", "second 日本"}, {"Up", "first"},      {"Up", "first"},
      {"Down", "second 日本"}, {"Down", "third 😀"},   {"Down", "half-typ"}, {"Down", "half-typ"},
  };
  for (const auto& [key, shown] : steps) {
    chat.pane->SendKeys(key);
    EXPECT_TRUE(chat.BoxShows(shown)) << key << " should show " << shown << "\n"
                                      << chat.pane->Capture();
  }
  chat.Send({T("ed"), K("Enter")});
  EXPECT_EQ(chat.Next(), "half-typed");
  chat.Send({K("Up"), K("Up"), K("Enter")});
  EXPECT_EQ(chat.Next(), "third 😀") << "a recalled message is sent as it was";
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
  EXPECT_FALSE(chat.session->NextMessage(1s).has_value()) << "browsing sends nothing";
}

// Ctrl+J starts new lines; Enter, with or without Alt, sends the whole text as one message.
TEST(Editing, MultiLineMessage) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  chat.Send({T("line one"), K("C-j"), T("  line 二 "), K("C-j"), K("C-j"), T("😀 end")});
  ASSERT_TRUE(chat.BoxShows("line one\n  line 二\n😀 end")) << chat.pane->Capture();
  // Four lines: four rows of text in the box, between its borders.
  const std::string screen = chat.pane->Capture();
  const auto top = screen.rfind("╔");
  const auto bottom = screen.rfind("╚");
  ASSERT_NE(bottom, std::string::npos);
  EXPECT_EQ(std::count(screen.begin() + static_cast<long>(top),
                       screen.begin() + static_cast<long>(bottom), '\n'),
            5)
      << screen;
  EXPECT_FALSE(chat.session->NextMessage(500ms).has_value()) << "nothing sent before Enter";
  chat.pane->SendKeys("M-Enter");  // Enter's modifiers are not looked at
  EXPECT_EQ(chat.Next(), "line one\n  line 二 \n\n😀 end");
  EXPECT_TRUE(chat.BoxShows("type a message…"));
  chat.pane->SendKeys("C-c");
  EXPECT_EQ(chat.pane->WaitForExit(kWait), 0);
}

}  // namespace
