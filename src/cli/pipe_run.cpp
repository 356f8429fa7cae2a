#include "cli/pipe_run.hpp"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "cli/fatal.hpp"
#include "cli/pipe_batcher.hpp"
#include "cli/pipe_done.hpp"
#include "cli/pipe_input.hpp"

namespace cli {
namespace {

using std::chrono_literals::operator""s;
using Clock = Batcher::Clock;

constexpr std::chrono::milliseconds kWriteGrace = 1s;
constexpr std::chrono::milliseconds kCloseWait = 2s;
// Code 1000, no reason.
constexpr std::string_view kClosePayload("\x03\xE8", 2);

[[noreturn]] void connectionClosed(const common::Error& error) {
  Fatal("connection closed: " + error.Message());
}

bool isNormalClose(const common::Error& error) {
  return error.CloseFrame() && error.CloseFrame()->code == 1000;
}

// Whether a read of `fd` would not block, waiting for that until `deadline` at most (none:
// without limit; the past: not at all). An fd that cannot be polled counts as readable, so the
// read itself reports the problem.
bool readable(int fd, std::optional<Clock::time_point> deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    timespec limit{};
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::nanoseconds>(*deadline - Clock::now());
      if (left.count() > 0) {
        limit.tv_sec = static_cast<std::time_t>(left.count() / 1'000'000'000);
        limit.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      }
    }
    const int n = ::ppoll(&p, 1, deadline ? &limit : nullptr, nullptr);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;
  }
}

// The echo of the lines taken. A line followed directly by its line feed is echoed as the bytes
// it was read in, so that neighbouring lines go out in one call: a call per line would cost
// more than all the other work on it.
class Echo {
 public:
  explicit Echo(std::FILE* out) : out_(out) {}

  void Line(std::string_view line, bool terminated) {
    if (terminated && run_ + run_size_ == line.data()) {
      run_size_ += line.size() + 1;
      return;
    }
    Flush();
    if (terminated) {
      run_ = line.data();
      run_size_ = line.size() + 1;
    } else {
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fputc('\n', out_);
    }
  }
  // Before the lines' bytes go away.
  void Flush() {
    if (run_size_ > 0) std::fwrite(run_, 1, run_size_, out_);
    run_ = nullptr;
    run_size_ = 0;
  }
  // Before anything waits: a person watching sees each line once it is taken.
  void Out() {
    Flush();
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  const char* run_ = nullptr;
  std::size_t run_size_ = 0;
};

}  // namespace

// The main thread reads the input itself, waiting for it together with the batch window: a
// hand-over to another thread per read of 4096 bytes costs two thread wakes, which on a busy
// machine weighs more than all the other work on a line, and reading here keeps the read-ahead
// below what a separate input task would hold.
//
// A message is written by the connection's own thread while the main thread goes on taking
// lines, as a socket's send buffer lets a writer go on. The next message is handed over before
// the main thread waits for the one on its way, so that the connection goes from one to the
// next without waiting for the main thread to wake up; the main thread takes no more input
// until the first one is written. So at most one message is being written and one waits, and
// what is read ahead stays within one batch, as with a single message on its way.
void RunPipe(PipeConnection& conn, int input, std::FILE* echo) {
  DoneSignal done;
  std::atomic<bool> closing{false};

  std::thread reader([&] {
    common::Result<void> read;
    do {
      read = conn.Read();
    } while (read);
    done.Give(std::move(read.error()));
    if (closing.load()) return;
    connectionClosed(done.Error());
  });

  // The echo is buffered: it goes out before the main thread waits for anything.
  Echo out(echo);
  // Waits for the oldest message on its way. A failed write ends the run, with the reader's
  // error if it ends within the grace period.
  int on_its_way = 0;
  const auto settle = [&] {
    --on_its_way;
    const common::Result<void> written = conn.WaitWritten();
    if (written) return;
    if (done.WaitFor(kWriteGrace)) connectionClosed(done.Error());
    connectionClosed(written.error());
  };
  Batcher batcher([&](std::string& message) {
    out.Out();
    if (done.Given()) connectionClosed(done.Error());
    conn.StartText(message);
    if (++on_its_way > 1) settle();
  });

  InputReader in(input);
  for (;;) {
    const auto deadline = batcher.Deadline();
    if (deadline && Clock::now() >= *deadline) {
      batcher.SendHeld();
      continue;
    }
    InputReader::Step step = in.Read(/*wait=*/false);
    if (step.pending) {
      out.Out();
      if (!readable(input, deadline)) continue;
      step = in.Read();
    }
    ForEachLine(step.lines, [&](std::string_view line, bool terminated) {
      out.Line(line, terminated);
      batcher.Take(line, terminated);
    });
    out.Flush();
    batcher.Flush();
    if (step.error) {
      // The lines read before the error have been echoed; the batch still held is not sent.
      out.Out();
      Fatal("error reading input: " + *step.error);
    }
    if (step.end) break;
  }

  batcher.SendHeld();
  out.Out();
  while (on_its_way > 0) settle();
  closing.store(true);
  (void)conn.WriteClose(kClosePayload);
  if (done.WaitFor(kCloseWait)) {
    // The closing flag is set, so the reader task ends quietly.
    reader.join();
    if (!isNormalClose(done.Error())) connectionClosed(done.Error());
    conn.CloseSocket();
    return;
  }
  // The reader task still waits for a server that ignored the close: end it before the
  // connection can go away under it.
  conn.CloseSocket();
  reader.join();
}

}  // namespace cli
