#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

struct PtyProcess::Impl {
  int master = -1;
  std::string slave;
  pid_t pid = -1;
  std::optional<int> status;
  mutable std::mutex mu;
  std::condition_variable grew;
  std::string output;
  bool eof = false;
  std::thread reader;

  void Read() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(master, buf, sizeof buf);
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

PtyProcess::PtyProcess(const Spawn& spawn, int cols, int rows) : impl_(std::make_unique<Impl>()) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("posix_openpt failed");
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master, TIOCSWINSZ, &ws);

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args{spawn.program};
  args.insert(args.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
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

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(name, O_RDWR);
    if (slave < 0) ::_exit(127);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    // A terminal starts its programs with every signal at its default action; ignored ones
    // (in a background job, under nohup) would otherwise survive the exec.
    for (int sig = 1; sig < 32; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  impl_->master = master;
  impl_->slave = name;
  impl_->pid = pid;
  impl_->reader = std::thread([this] { impl_->Read(); });
}

PtyProcess::~PtyProcess() {
  if (!impl_->status) {
    ::kill(impl_->pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The reader ends with EIO once the child (the last slave holder) is gone.
  if (impl_->reader.joinable()) impl_->reader.join();
  ::close(impl_->master);
}

pid_t PtyProcess::Pid() const {
  return impl_->pid;
}

bool PtyProcess::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(impl_->master, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PtyProcess::Resize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(impl_->master, TIOCSWINSZ, &ws);
}

void PtyProcess::Signal(int sig) {
  ::kill(impl_->pid, sig);
}

std::string PtyProcess::Output() const {
  std::lock_guard lock(impl_->mu);
  return impl_->output;
}

bool PtyProcess::WaitUntil(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->grew.wait_for(lock, timeout, [&] { return pred(impl_->output); });
}

bool PtyProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitUntil([&](const std::string& out) { return out.find(needle) != std::string::npos; },
                   timeout);
}

void PtyProcess::ClearOutput() {
  std::lock_guard lock(impl_->mu);
  impl_->output.clear();
}

termios PtyProcess::Settings() const {
  termios t{};
  ::tcgetattr(impl_->master, &t);
  return t;
}

std::optional<int> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  if (impl_->status) return impl_->status;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // A child that ended before it opened its side never let the master see an end: a
      // last close of the slave does.
      const int slave = ::open(impl_->slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave >= 0) ::close(slave);
      // Everything the child wrote is read before its end is reported.
      std::unique_lock lock(impl_->mu);
      impl_->grew.wait_until(lock, end, [&] { return impl_->eof; });
      return impl_->status;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
