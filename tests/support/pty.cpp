/*
 * Gives tests a real pseudo-terminal, bare or with a child on it, and keeps what is written to its
 * slave side. A reader thread moves bytes from the master into `output` under `mu` and signals
 * `grew`; the waits test their conditions on that state. PtyProcess owns a Pty, forks a child that
 * opens the slave by name as its controlling terminal, and passes the terminal calls on. Its
 * Wait() reaps the child, then gives the reader time to reach the end before it returns the
 * status.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// `mu` guards `output` and `eof`. `stop` is atomic because the reader tests it without the lock,
// and `slave` stays -1 until Slave() is called.
struct Pty::Impl {
  int master = -1;
  int slave = -1;
  std::string slaveName;
  mutable std::mutex mu;
  std::condition_variable grew;
  std::string output;
  bool eof = false;
  std::atomic<bool> stop{false};
  std::thread reader;

  void Read() {
    char buf[4096];
    while (!stop) {
      // Polled, so that a pty whose program side this process holds open can still stop.
      pollfd p{master, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the reader to notice `stop`.
      const int ready = ::poll(&p, 1, 20);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      // A failed poll is turned into a failed read, so both end the loop in the same place.
      const ssize_t n = ready < 0 ? -1 : ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu);
      if (n <= 0) {
        eof = true;  // EIO once the last slave descriptor is closed
        grew.notify_all();
        return;
      }
      output.append(buf, static_cast<std::size_t>(n));
      grew.notify_all();
    }
  }
};

Pty::Pty(int cols, int rows) : impl_(std::make_unique<Impl>()) {
  // O_NOCTTY keeps the test process from taking this as its own controlling terminal. grantpt and
  // unlockpt must succeed before the slave can be opened.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("posix_openpt failed");
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  impl_->master = master;
  impl_->slaveName = name;
  // The size is set before the name is handed out, so a program sees it from its first query. The
  // reader starts last because it uses `master`.
  Resize(cols, rows);
  impl_->reader = std::thread([this] { impl_->Read(); });
}

Pty::~Pty() {
  // The reader is joined before the master is closed; otherwise it could poll a descriptor number
  // that has been reused.
  impl_->stop = true;
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->slave >= 0) ::close(impl_->slave);
  ::close(impl_->master);
}

const std::string& Pty::SlaveName() const {
  return impl_->slaveName;
}

// While this descriptor is open the master sees no hang-up, so WaitForHangUp runs into its
// deadline. Opening it only on demand leaves a Pty without such a holder.
int Pty::Slave() {
  if (impl_->slave < 0) {
    impl_->slave = ::open(impl_->slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (impl_->slave < 0) throw std::runtime_error("cannot open " + impl_->slaveName);
  }
  return impl_->slave;
}

bool Pty::Write(std::string_view data) {
  // The bytes pass through the terminal's input handling: with default settings, byte 3 (Ctrl-C)
  // becomes SIGINT for the foreground group.
  while (!data.empty()) {
    const ssize_t n = ::write(impl_->master, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Pty::Resize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(impl_->master, TIOCSWINSZ, &ws);
}

termios Pty::Settings() const {
  // On Linux the master reports the settings of the slave side, so no slave descriptor is needed.
  // If the call fails, the result is all zeros.
  termios t{};
  ::tcgetattr(impl_->master, &t);
  return t;
}

std::string Pty::Output() const {
  std::lock_guard lock(impl_->mu);
  return impl_->output;
}

bool Pty::WaitUntil(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // `pred` runs with `mu` held, so it must not call Output() or ClearOutput() on this Pty, which
  // would deadlock. It sees the whole buffer each time, and a hang-up alone does not end the wait.
  return impl_->grew.wait_for(lock, timeout, [&] { return pred(impl_->output); });
}

// The search covers all output kept so far, so a needle split over two reads is still found.
bool Pty::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitUntil([&](const std::string& out) { return out.find(needle) != std::string::npos; },
                   timeout);
}

void Pty::ClearOutput() {
  std::lock_guard lock(impl_->mu);
  impl_->output.clear();
}

bool Pty::WaitForHangUp(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mu);
  // The reader sets `eof` after its last append, so once this holds `output` has everything that
  // was read.
  return impl_->grew.wait_until(lock, deadline, [&] { return impl_->eof; });
}

PtyProcess::PtyProcess(const Spawn& spawn, int cols, int rows) : pty_(cols, rows) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args{spawn.program};
  args.insert(args.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Inherited variables named in `spawn.env` are dropped, then those with a value are added.
  // TERM=dumb overridden by xterm leaves just TERM=xterm, and a name without a value disappears.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (spawn.env.count(key) == 0) envs.push_back(entry);
  }
  for (const auto& [key, value] : spawn.env) {
    if (value) envs.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string& name = pty_.SlaveName();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // before this.
    const int slave = ::open(name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // If the slave landed on 0, 1 or 2 it is itself a standard stream and must stay open.
    if (slave > 2) ::close(slave);
    // A terminal starts its programs with every signal at its default action; ignored ones
    // (in a background job, under nohup) would otherwise survive the exec.
    for (int sig = 1; sig < 32; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    // The signal mask survives exec as well, so signals blocked in the forking thread are
    // unblocked here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

PtyProcess::~PtyProcess() {
  // With a status the pid is already reaped and may belong to another process. `pty_` is destroyed
  // after this body, so the terminal outlasts the child.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

pid_t PtyProcess::Pid() const {
  return pid_;
}

bool PtyProcess::Write(std::string_view data) {
  return pty_.Write(data);
}

void PtyProcess::Resize(int cols, int rows) {
  pty_.Resize(cols, rows);
}

// Reaches the child alone, not the other processes on its terminal.
void PtyProcess::Signal(int sig) {
  ::kill(pid_, sig);
}

std::string PtyProcess::Output() const {
  return pty_.Output();
}

bool PtyProcess::WaitUntil(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds timeout) {
  return pty_.WaitUntil(pred, timeout);
}

bool PtyProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  return pty_.WaitForOutput(needle, timeout);
}

void PtyProcess::ClearOutput() {
  pty_.ClearOutput();
}

termios PtyProcess::Settings() const {
  return pty_.Settings();
}

std::optional<int> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // One deadline covers both the child's end and the hang-up after it. If a descendant keeps the
  // slave open, the status is returned at the deadline all the same.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit status 2 gives 2, and death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // A child that ended before it opened its side never let the master see an end: a
      // last close of the slave does.
      const int slave = ::open(pty_.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave >= 0) ::close(slave);
      // Everything the child wrote is read before its end is reported.
      pty_.WaitForHangUp(end);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
