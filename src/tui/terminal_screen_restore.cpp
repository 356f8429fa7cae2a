#include "tui/terminal_screen_restore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tui {
namespace {

constexpr std::array<int, 4> kEndSignals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr std::array<int, 5> kCrashSignals{SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kHandled = kEndSignals.size() + kCrashSignals.size();

int handledSignal(std::size_t i) {
  return i < kEndSignals.size() ? kEndSignals[i] : kCrashSignals[i - kEndSignals.size()];
}

// How far the terminal has been changed.
enum Stage : int { kIdle = 0, kModes = 1, kScreen = 2 };

// Everything a handler needs, prepared before it can run. The bytes depend on the size, so there
// are two buffers: a resize fills the idle one, then switches.
struct RestoreState {
  std::atomic<int> stage{kIdle};
  std::timed_mutex changes;  // see LockTerminal
  int fd = -1;               // the terminal, for its modes
  int out = -1;              // a non-blocking description of the same terminal, for the bytes
  bool ownsOut = false;
  termios saved{};
  std::array<std::array<char, 256>, 2> bytes{};
  std::array<std::size_t, 2> size{};
  std::atomic<int> current{0};
  std::array<struct sigaction, kHandled> old{};
  std::terminate_handler oldTerminate = nullptr;
  bool armed = false;
  // The ending signals, blocked in the arming thread, arrive through a descriptor read by a
  // thread of our own.
  sigset_t oldMask{};
  pthread_t armedBy{};
  int signals = -1;
  int wake[2] = {-1, -1};
  std::thread watcher;
};
RestoreState g;

// A stack overflow on the loop's thread must still reach the handler.
alignas(16) char g_altStack[64 * 1024];

long elapsedMs(const timespec& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// A terminal that reads nothing (a stalled ssh session, a frozen emulator) must not hold the way
// out: the bytes get about a second, then the modes are reset all the same.
void writeBounded(int fd, const char* data, std::size_t size) {
  constexpr long kLimitMs = 1000;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const long left = kLimitMs - elapsedMs(start);
      if (left <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return;
  }
}

void onSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  RestoreTerminalNow();
  struct sigaction next {};
  next.sa_handler = SIG_DFL;
  sigemptyset(&next.sa_mask);
  bool crash = false;
  for (std::size_t i = kEndSignals.size(); i < kHandled; ++i) {
    if (handledSignal(i) != sig) continue;
    crash = true;
    const auto& before = g.old[i];
    const bool handler = (before.sa_flags & SA_SIGINFO) != 0
                             ? before.sa_sigaction != nullptr
                             : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
    if (handler) next = before;
  }
  ::sigaction(sig, &next, nullptr);
  // A fault the processor raised happens again when the handler returns, now with its own
  // context for whoever handles it next; a signal that was sent is sent again. Blocked while
  // this handler runs, it is taken as it returns.
  const bool fault = crash && sig != SIGABRT && info != nullptr && info->si_code > 0;
  if (!fault) ::raise(sig);
  errno = savedErrno;
}

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kEndSignals) sigaddset(&set, sig);
  return set;
}

// Takes the ending signals as data, in an ordinary thread: no handler interrupts a thread that
// may hold a lock the restore needs, and no sanitizer runtime can hold the signal back until
// the interrupted thread next calls into it (ThreadSanitizer does, and a thread parked in a
// futex may never call again).
void watchSignals(int signals, int wake) {
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    LeaveTerminal(true);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(sig, &byDefault, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
  }
}

[[noreturn]] void onTerminate() {
  RestoreTerminalNow();
  // The previous handler says what was thrown, on the restored screen, and aborts.
  if (g.oldTerminate != nullptr) g.oldTerminate();
  std::abort();
}

void putBytes(int slot, std::string_view bytes) {
  const auto i = static_cast<std::size_t>(slot);
  g.size[i] = std::min(bytes.size(), g.bytes[i].size());
  std::memcpy(g.bytes[i].data(), bytes.data(), g.size[i]);
}

}  // namespace

void ArmTerminalRestore(int fd, const termios& saved, std::string_view bytes) {
  if (g.armed) DisarmTerminalRestore();
  g.fd = fd;
  g.saved = saved;
  g.current = 0;
  putBytes(0, bytes);
  // Its own open file description of the terminal, so that making it non-blocking leaves the
  // shell's alone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  g.out = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  g.ownsOut = g.out >= 0;
  if (g.out < 0) g.out = fd;

  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alt{};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    ::sigaltstack(&alt, nullptr);
  }

  // Armed before the handlers and the modes change: a signal from here on finds it ready.
  g.stage = kModes;
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second signal waits until the first has restored: it must not end the process half-way.
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kHandled; ++i) sigaddset(&action.sa_mask, handledSignal(i));
  for (std::size_t i = 0; i < kHandled; ++i) ::sigaction(handledSignal(i), &action, &g.old[i]);
  g.oldTerminate = std::set_terminate(onTerminate);

  // Blocked here (the loop's thread, and every thread it starts) and taken by the watcher; the
  // handlers above remain for a thread that takes them all the same.
  const sigset_t ending = endSignals();
  ::pthread_sigmask(SIG_BLOCK, &ending, &g.oldMask);
  g.armedBy = ::pthread_self();
  g.signals = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g.signals >= 0 && ::pipe2(g.wake, O_CLOEXEC) == 0) {
    g.watcher = std::thread(watchSignals, g.signals, g.wake[0]);
  } else {
    // Without a watcher the handlers take them.
    ::pthread_sigmask(SIG_SETMASK, &g.oldMask, nullptr);
  }
  g.armed = true;
}

void EnteredScreen() {
  int expected = kModes;
  g.stage.compare_exchange_strong(expected, kScreen);
}

void SetRestoreBytes(std::string_view bytes) {
  const int idle = 1 - g.current.load();
  putBytes(idle, bytes);
  g.current.store(idle);
}

void RestoreTerminalNow() {
  const int stage = g.stage.exchange(kIdle);
  if (stage == kIdle) return;
  if (stage == kScreen) {
    const auto i = static_cast<std::size_t>(g.current.load());
    writeBounded(g.out, g.bytes[i].data(), g.size[i]);
  }
  ::tcsetattr(g.fd, TCSANOW, &g.saved);
}

void LeaveTerminal(bool untilExit) {
  // A screen in the middle of a change finishes it first; one stuck writing to a terminal that
  // reads nothing is not waited for. Polled rather than try_lock_for: ThreadSanitizer does not
  // see a lock taken by pthread_mutex_clocklock, and would take the unlock for a fault.
  std::unique_lock changes(g.changes, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!changes.try_lock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RestoreTerminalNow();
  if (untilExit && changes.owns_lock()) (void)changes.release();  // never unlocked
}

std::unique_lock<std::timed_mutex> LockTerminal() {
  return std::unique_lock(g.changes);
}

bool TerminalStillChanged() {
  return g.stage.load() != kIdle;
}

void DisarmTerminalRestore() {
  LeaveTerminal(false);
  if (!g.armed) return;
  g.armed = false;
  if (g.watcher.joinable()) {
    const char c = 'q';
    [[maybe_unused]] const ssize_t n = ::write(g.wake[1], &c, 1);
    g.watcher.join();
  }
  for (int& fd : {std::ref(g.wake[0]), std::ref(g.wake[1]), std::ref(g.signals)}) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  for (std::size_t i = 0; i < kHandled; ++i) ::sigaction(handledSignal(i), &g.old[i], nullptr);
  // A signal that came meanwhile is taken now, by the handler that was there before.
  if (::pthread_equal(g.armedBy, ::pthread_self()) != 0) {
    ::pthread_sigmask(SIG_SETMASK, &g.oldMask, nullptr);
  }
  std::set_terminate(g.oldTerminate);
  if (g.ownsOut) ::close(g.out);
  g.out = g.fd;
  g.ownsOut = false;
}

}  // namespace tui
