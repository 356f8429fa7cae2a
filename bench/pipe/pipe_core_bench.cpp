// Throughput of pipe mode without a network: lines of 80 bytes through a pipe into the batching
// loop, echo to /dev/null, batches counted by a connection that only adds up their sizes. It
// bounds what the whole program can reach and shows the cost of the hand-over between threads.
//   pipe_core_bench [lines] [runs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/pipe_run.hpp"

namespace {

class CountingConnection final : public cli::PipeConnection {
 public:
  common::Result<void> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return std::unexpected(common::Error::Close(1000, "", "websocket: close 1000 (normal)"));
  }
  void StartText(std::string& text) override {
    bytes += text.size() + 1;  // the line feed that the last line of the batch lost
    ++messages;
  }
  common::Result<void> WaitWritten() override { return {}; }
  common::Result<void> WriteClose(std::string_view) override {
    end();
    return {};
  }
  void CloseSocket() override { end(); }

  std::size_t bytes = 0;
  std::size_t messages = 0;

 private:
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string line(79, 'x');
  line += '\n';
  std::string block;
  for (int i = 0; i < 819; ++i) block += line;  // 65,520 bytes per write

  std::FILE* devnull = std::fopen("/dev/null", "w");
  static char echo_buffer[64 * 1024];
  std::setvbuf(devnull, echo_buffer, _IOFBF, sizeof echo_buffer);
  std::vector<double> rates;
  for (int run = 0; run < runs; ++run) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    CountingConnection conn;
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      long left = lines;
      while (left > 0) {
        const long n = std::min<long>(left, 819);
        const auto size = static_cast<std::size_t>(n) * line.size();
        for (std::size_t at = 0; at < size;) {
          const ssize_t w = ::write(fds[1], block.data() + at, size - at);
          if (w <= 0) std::abort();
          at += static_cast<std::size_t>(w);
        }
        left -= n;
      }
      ::close(fds[1]);
    });
    cli::RunPipe(conn, fds[0], devnull);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(fds[0]);
    if (conn.bytes != static_cast<std::size_t>(lines) * line.size()) {
      std::fprintf(stderr, "lost bytes: %zu\n", conn.bytes);
      return 1;
    }
    rates.push_back(static_cast<double>(conn.bytes) / seconds / 1e6);
    std::printf("run %d: %.0f MB/s, %zu messages\n", run + 1, rates.back(), conn.messages);
  }
  std::sort(rates.begin(), rates.end());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld lines of 80 bytes: median %.0f MB/s, peak RSS %.1f MB\n", lines,
              rates[rates.size() / 2], static_cast<double>(usage.ru_maxrss) / 1024.0);
}
