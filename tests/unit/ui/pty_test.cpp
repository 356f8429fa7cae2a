// The window on a real terminal device: a pseudo-terminal whose far side the test reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "tui/terminal_screen.hpp"
#include "ui/ui.hpp"

namespace ui {
namespace {

// The terminal's side of a pty, drained on a thread so that writes never block.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    drain_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        bytes_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pty() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int Slave() const { return slave_; }
  std::string Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  bool WaitFor(std::string_view needle) {
    for (int i = 0; i < 10000; ++i) {
      if (Bytes().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread drain_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string bytes_;
};

TEST(WindowOnATerminal, RingsOncePerMentionAndRestoresTheTerminal) {
  Pty pty;
  ASSERT_GE(pty.Slave(), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &before), 0);

  Options options;
  options.screen = [&]() -> common::Result<std::shared_ptr<tui::Screen>> {
    tui::TerminalOptions t;
    t.term = "xterm-256color";
    t.fd = pty.Slave();
    t.colorEnv = tui::ColorEnv{"truecolor", ""};
    return tui::NewTerminalScreen(t);
  };
  auto window = UI::New("ops", "bob", nullptr, std::move(options));
  std::thread loop([&] { ASSERT_TRUE(window->Run().has_value()); });

  window->Print("alice: no bell here");
  window->Print("alice: @bob ring");
  window->Print("alice: plain again");
  window->Print("@bob without a sender");
  // The writer moves over blank cells, so look for single words.
  ASSERT_TRUE(pty.WaitFor("sender")) << testing::PrintToString(pty.Bytes());
  window->Stop();
  loop.join();

  EXPECT_TRUE(pty.WaitFor("\x1b[?1049l")) << "alternate screen left";
  const std::string out = pty.Bytes();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), 1) << "one mentioning chat line";
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos) << "alternate screen entered";
  EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("sender"));
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal modes restored";
}

}  // namespace
}  // namespace ui
