/*
 * Starts child processes for tests and gathers what they print. The constructor forks and execs,
 * then a collector thread polls both output pipes, appends to the texts under `mu` and signals
 * `changed`, on which the waiting methods sleep. Wait() reaps the child once and keeps its status,
 * which the destructor reads to decide whether to kill. RunToEnd joins these steps into one call,
 * feeding the input from a second thread. TempDir stands apart from this and owns a scratch
 * directory.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// A child that ends before reading its input must not kill the test with SIGPIPE.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

// `mu` guards the texts and the done flags, which the collector writes. `status` is read and set
// without it, so calls to Wait must not overlap.
struct Process::Impl {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out_text;
  std::string err_text;
  bool out_done = false;
  bool err_done = false;
  std::optional<int> status;
  std::thread collector;

  // One thread serves both pipes, so a child that fills standard error cannot block while the test
  // waits for its standard output.
  void collect() {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A closed pipe has fd -1, which poll skips. Testing for any event, not just POLLIN, also
        // catches a bare hang-up, where the read then returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu);
        // A read of 0 or a real error ends this pipe; EINTR leaves it open for the next round.
        if (n > 0) {
          (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          (i == 0 ? out_done : err_done) = true;
          --open;
        }
        // Signalled at the end of a pipe too, so a wait for text that can no longer come returns
        // early.
        changed.notify_all();
      }
    }
  }
};

Process::Process(const Spawn& spawn) : impl_(std::make_unique<Impl>()) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC, another child started meanwhile could inherit a write end and keep the
  // collector from seeing the end. The copies dup2 makes on 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strings;
  // Entries from `spawn.env` replace inherited ones by name. One without a value stays in the map
  // but yields no string, which removes the variable.
  std::map<std::string, std::optional<std::string>> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : spawn.env) merged[k] = v;
  for (const auto& [k, v] : merged)
    if (v) env_strings.push_back(k + "=" + *v);
  // The pointers are taken once the strings are complete, since growing the vector could move
  // them. All this precedes fork, after which the child should not allocate.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{spawn.program};
  argv_strings.insert(argv_strings.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leads its own process group, so the destructor can also kill what it started. Exit
  // status 127 means that the exec failed.
  if (pid == 0) {
    ::setpgid(0, 0);
    switch (spawn.stdin_mode) {
      case Spawn::Stdin::kPipe:
        ::dup2(in[0], 0);
        break;
      case Spawn::Stdin::kDevNull: {
        const int fd = ::open("/dev/null", O_RDONLY);
        ::dup2(fd, 0);
        break;
      }
      case Spawn::Stdin::kClosed:
        ::close(0);
        break;
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(spawn.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent drops the child's ends; if it kept out[1] or err[1], the collector would never read
  // an end.
  impl_->pid = pid;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  impl_->in = in[1];
  impl_->out = out[0];
  impl_->err = err[0];
  // The pipe is made in every mode. Closing it here makes a later Write of any data return false.
  if (spawn.stdin_mode != Spawn::Stdin::kPipe) CloseStdin();
  impl_->collector = std::thread([this] { impl_->collect(); });
}

Process::~Process() {
  // A known status means the pid is already reaped and may be in use again, so nothing is
  // signalled. The negative pid reaches the group; the second kill covers a child that has not yet
  // run setpgid.
  if (!impl_->status) {
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (impl_->collector.joinable()) impl_->collector.join();
}

pid_t Process::Pid() const {
  return impl_->pid;
}

// Blocks while the pipe is full. False means that not everything was written, for example because
// the child closed its input.
bool Process::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(impl_->in, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::CloseStdin() {
  if (impl_->in >= 0) ::close(impl_->in);
  // The -1 makes a second call harmless; the destructor calls this again.
  impl_->in = -1;
}

void Process::Signal(int sig) {
  ::kill(impl_->pid, sig);
}

bool Process::WaitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The wait also ends when the stream does, so the text is searched once more to tell a match
  // from an end.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->out_text.find(needle) != std::string::npos || impl_->out_done;
  }) && impl_->out_text.find(needle) != std::string::npos;
}

bool Process::WaitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->err_text.find(needle) != std::string::npos || impl_->err_done;
  }) && impl_->err_text.find(needle) != std::string::npos;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (impl_->status) return impl_->status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      // Exit status 3 gives 3, and death by SIGKILL (9) gives 137. The value is kept because a
      // child can be reaped only once.
      impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Output written just before the end is still in the pipes: let the collector drain it.
      std::unique_lock lock(impl_->mu);
      // Bounded, since a process the child left behind may still hold the pipes open.
      impl_->changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return impl_->out_done && impl_->err_done; });
      return impl_->status;
    }
    // Checked after waitpid, so even a zero time-out notices a child that has ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Out() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out_text;
}

std::string Process::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err_text;
}

Outcome RunToEnd(const Spawn& spawn, std::string_view input, std::chrono::milliseconds timeout) {
  Process p(spawn);
  if (spawn.stdin_mode == Spawn::Stdin::kPipe) {
    // Write from a thread: the child may not read all of it before it ends.
    std::thread writer([&p, input] {
      p.Write(input);
      p.CloseStdin();
    });
    const auto status = p.Wait(timeout);
    // Killing the child also frees a writer stuck on a full pipe, so the join can finish. The
    // outcome still reports -1, as the second Wait's result is not used.
    if (!status) {
      p.Signal(SIGKILL);
      p.Wait(std::chrono::seconds(10));
    }
    writer.join();
    return {status.value_or(-1), p.Out(), p.Err()};
  }
  const auto status = p.Wait(timeout);
  return {status.value_or(-1), p.Out(), p.Err()};
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "murmurino-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With the error code, a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
