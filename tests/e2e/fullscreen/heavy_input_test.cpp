// The chat window under heavy input, as a user drives it: the real binary on a pseudo-terminal,
// pastes written to the terminal at once, Ctrl+C behind them, and a server that stops reading.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::PtyProcess;
using testsupport::WsServer;

constexpr auto kWait = 60s;  // generous: CI runs this under sanitizers on two loaded cores

// Printable text without line feeds (a pasted line feed would be Enter), marked with `tag` so
// that messages cannot be mistaken for one another.
std::string pasteText(std::size_t size, char tag) {
  std::string text;
  text.reserve(size + 16);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += tag;
    text += std::to_string(i);
    text += ' ';
  }
  text.resize(size);
  return text;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Chat {
  testsupport::TempDir home;
  std::unique_ptr<PtyProcess> pty;
  std::shared_ptr<testsupport::WsSession> session;

  explicit Chat(WsServer& server) {
    testsupport::Spawn spawn;
    spawn.program = testsupport::MurmurinoPath();
    spawn.args = {"--server", server.Address(), "--room", "dev", "--alias", "bob", "--no-tls"};
    spawn.env = {{"TERM", "xterm-256color"},
                 {"HOME", home.Path()},
                 {"XDG_CONFIG_HOME", home.Path()},
                 {"HTTP_PROXY", std::nullopt},
                 {"http_proxy", std::nullopt}};
    pty = std::make_unique<PtyProcess>(spawn);
    session = server.NextSession(kWait);
    if (session == nullptr) return;
    // The last word of the welcome block: the window runs and the terminal is raw.
    pty->WaitForOutput("bell", kWait);
  }

  // Ctrl+C: the process ends with status 0, the terminal as it was before, nothing printed.
  void ExpectOrderlyEnd(std::chrono::milliseconds within) {
    const auto start = Clock::now();
    ASSERT_TRUE(pty->Write("\x03"));
    const auto status = pty->Wait(kWait);
    const double took = secondsSince(start);
    ASSERT_TRUE(status.has_value()) << "still running after Ctrl+C";
    EXPECT_EQ(*status, 0) << pty->Output().substr(pty->Output().rfind("\x1b[?1049l"));
    EXPECT_LT(took, std::chrono::duration<double>(within).count()) << "Ctrl+C was not answered";
    const termios t = pty->Settings();
    EXPECT_NE(t.c_lflag & ICANON, 0u) << "cooked mode restored";
    EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo restored";
    const std::string out = pty->Output();
    const auto left = out.rfind("\x1b[?1049l");
    ASSERT_NE(left, std::string::npos) << "alternate screen left";
    EXPECT_GT(left, out.rfind("\x1b[?1049h"));
    EXPECT_EQ(out.find("connection closed"), std::string::npos);
  }
};

TEST(HeavyInput, APasteArrivesWholeAndQuickly) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  const std::string text = pasteText(64 << 10, 'p');
  const auto start = Clock::now();
  ASSERT_TRUE(chat.pty->Write(text + "\r"));
  const auto message = chat.session->NextMessage(kWait);
  const double took = secondsSince(start);
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->text);
  EXPECT_EQ(message->data.size(), text.size());
  EXPECT_TRUE(message->data == text) << "the paste arrived changed";
  // The benchmark (bench/ui/paste_bench.cpp) has the real figure, far below this.
  EXPECT_LT(took, 5.0);
  chat.ExpectOrderlyEnd(10s);
}

TEST(HeavyInput, CtrlCBehindAPasteEndsAtOnce) {
  WsServer server;
  Chat chat(server);
  ASSERT_NE(chat.session, nullptr);
  // A quarter of a megabyte typed at once, with Enter now and then, and Ctrl+C right after:
  // the keys still waiting are dropped, not worked through first.
  std::string paste;
  for (char tag = 'a'; tag < 'e'; ++tag) paste += pasteText(64 << 10, tag) + "\r";
  ASSERT_TRUE(chat.pty->Write(paste));
  chat.ExpectOrderlyEnd(3s);
  EXPECT_TRUE(chat.session->WaitEnded(kWait));
  EXPECT_FALSE(chat.session->WaitClose(100ms)) << "no WebSocket close frame on Ctrl+C";
}

// A server that completes the upgrade and then reads nothing, with a small receive buffer:
// what the client writes fills the connection, and the next large message blocks in send.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Megabytes typed through the terminal take minutes under the sanitizers; the unit tests of the
// window and the event loop cover Ctrl+C during a held send there.
constexpr bool kStalledTests = false;
#else
constexpr bool kStalledTests = true;
#endif

struct Stalled {
  WsServer server;
  std::unique_ptr<Chat> chat;

  Stalled() {
    testsupport::Answer answer;
    answer.paused = true;
    answer.receive_buffer = 4096;
    server.SetAnswer(answer);
    chat = std::make_unique<Chat>(server);
  }

  // A message larger than the connection's buffers hold (about 2.8 MB here), so that its
  // send blocks.
  std::string SendLarge() {
    std::string text = pasteText(3584u << 10, 'x');
    EXPECT_TRUE(chat->pty->Write(text + "\r"));
    return text;
  }
};

TEST(HeavyInput, CtrlCEndsASendThatAStalledServerBlocks) {
  if (!kStalledTests) GTEST_SKIP() << "release build only: megabytes of keys";
  Stalled s;
  ASSERT_NE(s.chat->session, nullptr);
  s.SendLarge();
  std::this_thread::sleep_for(1s);  // the loop is now blocked in the send
  ASSERT_FALSE(s.chat->pty->Wait(0ms).has_value()) << s.chat->pty->Output();
  s.chat->ExpectOrderlyEnd(3s);
  // What reached the server ends without a close frame.
  s.chat->session->ResumeReading();
  EXPECT_TRUE(s.chat->session->WaitEnded(kWait));
  EXPECT_FALSE(s.chat->session->WaitClose(100ms)) << "no WebSocket close frame on Ctrl+C";
}

TEST(HeavyInput, AStalledServerThatReadsAgainGetsEveryMessageInOrder) {
  if (!kStalledTests) GTEST_SKIP() << "release build only: megabytes of keys";
  Stalled s;
  ASSERT_NE(s.chat->session, nullptr);
  std::vector<std::string> sent = {s.SendLarge()};
  sent.push_back("typed while the send was blocked");
  ASSERT_TRUE(s.chat->pty->Write(sent.back() + "\r"));
  std::this_thread::sleep_for(1s);
  s.chat->session->ResumeReading();
  for (const std::string& want : sent) {
    const auto got = s.chat->session->NextMessage(kWait);
    ASSERT_TRUE(got.has_value()) << "message of " << want.size() << " bytes missing";
    EXPECT_EQ(got->data.size(), want.size());
    EXPECT_TRUE(got->data == want) << "message of " << want.size() << " bytes changed";
  }
  s.chat->ExpectOrderlyEnd(10s);
}

}  // namespace
