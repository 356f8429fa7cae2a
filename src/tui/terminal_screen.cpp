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

#include "tui/input_parser.hpp"
#include "tui/terminfo.hpp"
#include "tui/writer.hpp"

namespace tui {
namespace {

// What the signal handlers need to put the terminal back, prepared before they can run. The
// bytes depend on the size (the scroll region is reset to the whole screen), so there are two
// buffers: a resize fills the idle one, then switches.
struct RestoreState {
  std::atomic<bool> active{false};
  int fd = -1;
  termios saved{};
  std::array<std::array<char, 256>, 2> bytes{};
  std::array<std::size_t, 2> size{};
  std::atomic<int> current{0};
};
RestoreState g_restore;

void prepareRestore(std::string_view bytes) {
  const int idle = 1 - g_restore.current.load();
  const auto i = static_cast<std::size_t>(idle);
  g_restore.size[i] = std::min(bytes.size(), g_restore.bytes[i].size());
  std::memcpy(g_restore.bytes[i].data(), bytes.data(), g_restore.size[i]);
  g_restore.current.store(idle);
}

// SIGWINCH arrives through this pipe (self-pipe trick); created once per process.
int g_winch[2] = {-1, -1};

constexpr std::array<int, 4> kFatalSignals{SIGTERM, SIGHUP, SIGQUIT, SIGINT};

void restoreNow() {
  if (!g_restore.active.exchange(false)) return;
  const auto i = static_cast<std::size_t>(g_restore.current.load());
  const char* bytes = g_restore.bytes[i].data();
  const std::size_t size = g_restore.size[i];
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(g_restore.fd, bytes + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.saved);
}

void onFatalSignal(int sig) {
  const int saved = errno;
  restoreNow();
  errno = saved;
  // SA_RESETHAND put the default action back: raising again takes it.
  ::raise(sig);
}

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
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return common::Fail(sysError("tcsetattr"));

    size_ = QuerySize();
    g_restore.fd = fd_;
    g_restore.saved = saved_;
    prepareRestore(RestoreBytes(size_));
    g_restore.active = true;

    struct sigaction fatal {};
    fatal.sa_handler = onFatalSignal;
    fatal.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&fatal.sa_mask);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], &fatal, &oldFatal_[i]);
    }
    struct sigaction winch {};
    winch.sa_handler = onWinch;
    winch.sa_flags = SA_RESTART;
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, &oldWinch_);

    active_ = true;
    sync_ = true;
    if (auto r = writeAll(fd_, caps_.enterCa + caps_.keypadOn + caps_.hideCursor); !r) {
      // Not left half set up: cooked mode and the old handlers come back.
      restoreNow();
      RestoreHandlers();
      active_ = false;
      return r;
    }
    sink_ = std::move(sink);
    reader_ = std::thread([this] { ReadLoop(); });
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
    restoreNow();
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
    }
    if (bytes.empty()) return {};
    std::lock_guard out(writeMu_);
    return writeAll(fd_, bytes);
  }

  void Sync() override {
    std::lock_guard lock(mu_);
    sync_ = true;
  }

  void Bell() override {
    std::lock_guard out(writeMu_);
    (void)writeAll(fd_, caps_.bel.empty() ? std::string("\a") : caps_.bel);
  }

 private:
  void RestoreHandlers() {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], &oldFatal_[i], nullptr);
    }
    ::sigaction(SIGWINCH, &oldWinch_, nullptr);
  }

  // Default style, whole-screen scroll region (the writer leaves its last region set),
  // cursor on, keypad off, main screen.
  std::string RestoreBytes(Size size) const {
    return caps_.sgr0 + caps_.Format(caps_.csr, 0, size.height - 1) + caps_.showCursor +
           caps_.keypadOff + caps_.exitCa;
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
          prepareRestore(RestoreBytes(s));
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
                    InputParser::Clock::now(), emit);
      }
      parser.Timeout(InputParser::Clock::now(), emit);
    }
  }

  Capabilities caps_;
  int fd_;
  bool ownsFd_;
  mutable std::mutex mu_;
  std::mutex writeMu_;
  bool active_ = false;
  bool sync_ = true;
  Size size_{80, 24};
  std::optional<Frame> shown_;
  termios saved_{};
  std::array<struct sigaction, kFatalSignals.size()> oldFatal_{};
  struct sigaction oldWinch_ {};
  int wake_[2] = {-1, -1};
  EventSink sink_;
  std::thread reader_;
};

}  // namespace

void EmergencyRestore() {
  restoreNow();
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
