#include "tui/terminal_screen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/worker_thread.hpp"
#include "tui/control_picture.hpp"
#include "tui/input_parser.hpp"
#include "tui/link_table.hpp"
#include "tui/terminal_screen_restore.hpp"
#include "tui/terminfo.hpp"
#include "tui/writer.hpp"

namespace tui {
namespace {

// SIGWINCH arrives through this pipe (self-pipe trick); created once per process.
int g_winch[2] = {-1, -1};

void onWinch(int) {
  const int saved = errno;
  const char c = 'w';
  [[maybe_unused]] const ssize_t n = ::write(g_winch[1], &c, 1);
  errno = saved;
}

std::string sysError(const char* what) {
  return std::string("terminal: ") + what + ": " + std::strerror(errno);
}

common::Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return common::Fail(sysError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class TerminalScreen : public Screen {
 public:
  TerminalScreen(Capabilities caps, int fd, bool ownsFd)
      : caps_(std::move(caps)), fd_(fd), ownsFd_(ownsFd) {}
  ~TerminalScreen() override {
    Fini();
    if (ownsFd_) ::close(fd_);
  }

  common::Result<void> Init(EventSink sink) override {
    std::lock_guard lock(mu_);
    if (active_) return {};
    if (g_winch[0] < 0) {
      if (::pipe2(g_winch, O_CLOEXEC | O_NONBLOCK) != 0) return common::Fail(sysError("pipe"));
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return common::Fail(sysError("pipe"));
    if (::tcgetattr(fd_, &saved_) != 0) return common::Fail(sysError("tcgetattr"));
    size_ = QuerySize();
    // The way back is ready before the terminal changes: a signal at any moment restores it.
    ArmTerminalRestore(fd_, saved_, RestoreBytes(size_));
    struct sigaction winch {};
    winch.sa_handler = onWinch;
    winch.sa_flags = SA_RESTART;
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, &oldWinch_);

    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    common::Result<void> entered;
    {
      // A signal's way out must not come between these changes and be undone by the rest.
      const auto change = LockTerminal();
      if (!TerminalStillChanged()) {
        entered = common::Fail(std::string("terminal: restored for a signal"));
      } else if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
        entered = common::Fail(sysError("tcsetattr"));
      } else {
        EnteredScreen();
        entered = writeAll(fd_, caps_.enterCa + caps_.keypadOn + caps_.hideCursor +
                                    caps_.titlePush + caps_.focusOn);
      }
    }
    if (!entered) {
      // Not left half set up: cooked mode and the old handlers come back.
      RestoreHandlers();
      return entered;
    }
    active_ = true;
    sync_ = true;
    sink_ = std::move(sink);
    // The loop's thread, not this one, takes the signals that end the program.
    reader_ = common::WorkerThread([this] { ReadLoop(); });
    return {};
  }

  void Fini() override {
    std::thread reader;
    {
      std::lock_guard lock(mu_);
      if (!active_) return;
      active_ = false;
      const char c = 'q';
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
      reader = std::move(reader_);
    }
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    if (reader.joinable()) reader.detach();
    std::lock_guard lock(mu_);
    std::lock_guard out(writeMu_);
    RestoreHandlers();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
  }

  Size GetSize() const override {
    std::lock_guard lock(mu_);
    return size_;
  }

  common::Result<void> Show(const Frame& frame) override {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      if (!active_) return {};
      bytes = Diff(sync_ || !shown_ ? nullptr : &*shown_, frame, caps_);
      shown_ = frame;
      sync_ = false;
      if (!linked_ && bytes.find(kLinkStart) != std::string::npos) {
        // From now on a way out also ends a link that a cut-off write may have left open.
        linked_ = true;
        SetRestoreBytes(RestoreBytes(size_));
      }
    }
    if (bytes.empty()) return {};
    std::lock_guard out(writeMu_);
    const auto change = LockTerminal();
    if (!TerminalStillChanged()) return {};
    return writeAll(fd_, bytes);
  }

  void Sync() override {
    std::lock_guard lock(mu_);
    sync_ = true;
  }

  void Bell() override {
    std::lock_guard out(writeMu_);
    const auto change = LockTerminal();
    if (TerminalStillChanged())
      (void)writeAll(fd_, caps_.bel.empty() ? std::string("\a") : caps_.bel);
  }

  void SetTitle(std::string_view title) override {
    if (caps_.titleStart.empty()) return;
    const std::string bytes = caps_.titleStart + WithPictures(title) + caps_.titleEnd;
    {
      std::lock_guard lock(mu_);
      if (!active_) return;
    }
    std::lock_guard out(writeMu_);
    const auto change = LockTerminal();
    if (TerminalStillChanged()) (void)writeAll(fd_, bytes);
  }

 private:
  // Restores the terminal and the previous signal handlers.
  void RestoreHandlers() {
    DisarmTerminalRestore();
    ::sigaction(SIGWINCH, &oldWinch_, nullptr);
  }

  // Default style (and no link, once links were shown), whole-screen scroll region (the writer
  // leaves its last region set), cursor on, keypad off, focus reports off, the title as it was,
  // main screen. The title comes off the stack before the main screen's own pop, if any.
  std::string RestoreBytes(Size size) const {
    return (linked_ ? std::string(kLinkEnd) : std::string()) + caps_.sgr0 +
           caps_.Format(caps_.csr, 0, size.height - 1) + caps_.showCursor + caps_.keypadOff +
           caps_.focusOff + caps_.titlePop + caps_.exitCa;
  }

  Size QuerySize() const {
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
  }

  void ReadLoop() {
    InputParser parser(caps_.keys);
    const auto emit = [this](const KeyEvent& k) { sink_(k); };
    const auto focus = [this](bool focused) { sink_(FocusEvent{focused}); };
    std::array<char, 4096> buf{};
    while (true) {
      int timeout = -1;
      if (auto d = parser.Deadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*d - InputParser::Clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {g_winch[0], POLLIN, 0}};
      const int n = ::poll(fds, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        sink_(ErrorEvent{common::Error(sysError("poll"))});
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[2].revents != 0) {
        char drain[64];
        while (::read(g_winch[0], drain, sizeof drain) > 0) {
        }
        Size s = QuerySize();
        {
          std::lock_guard lock(mu_);
          size_ = s;
          sync_ = true;
          SetRestoreBytes(RestoreBytes(s));
        }
        sink_(ResizeEvent{s});
      }
      if (fds[0].revents != 0) {
        const ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          sink_(ErrorEvent{
              common::Error(r == 0 ? std::string("terminal: end of input") : sysError("read"))});
          return;
        }
        parser.Feed(std::string_view(buf.data(), static_cast<std::size_t>(r)),
                    InputParser::Clock::now(), emit, focus);
      }
      parser.Timeout(InputParser::Clock::now(), emit, focus);
    }
  }

  Capabilities caps_;
  int fd_;
  bool ownsFd_;
  mutable std::mutex mu_;
  std::mutex writeMu_;
  bool active_ = false;
  bool sync_ = true;
  bool linked_ = false;  // a frame with a link was shown
  Size size_{80, 24};
  std::optional<Frame> shown_;
  termios saved_{};
  struct sigaction oldWinch_ {};
  int wake_[2] = {-1, -1};
  EventSink sink_;
  std::thread reader_;
};

}  // namespace

void EmergencyRestore() {
  LeaveTerminal(true);
}

common::Result<std::shared_ptr<Screen>> NewTerminalScreen(const TerminalOptions& options) {
  std::string term;
  if (options.term) {
    term = *options.term;
  } else if (const char* t = std::getenv("TERM")) {
    term = t;
  }
  if (term.empty()) {
    auto r = LoadCapabilities(term, -1);
    return std::unexpected(r.error());
  }
  // The entry is looked up before the terminal is opened, so a bad TERM is reported as such.
  auto caps = LoadCapabilities(term, options.fd >= 0 ? options.fd : STDOUT_FILENO,
                               options.colorEnv ? *options.colorEnv : ColorEnv::FromProcess());
  if (!caps) return std::unexpected(caps.error());
  int fd = options.fd;
  bool owns = false;
  if (fd < 0) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    owns = fd >= 0;
    if (fd < 0) {
      if (!::isatty(STDIN_FILENO)) return common::Fail(sysError("open /dev/tty"));
      fd = STDIN_FILENO;
    }
  }
  return std::make_shared<TerminalScreen>(std::move(*caps), fd, owns);
}

}  // namespace tui
