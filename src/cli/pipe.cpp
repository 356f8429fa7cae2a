#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "cli/modes.hpp"
#include "cli/pipe_run.hpp"

namespace cli {
namespace {

class NetPipeConnection final : public PipeConnection {
 public:
  explicit NetPipeConnection(net::Connection& conn) : conn_(conn) {}
  common::Result<void> Read() override {
    auto message = conn_.Read();
    if (!message) return std::unexpected(std::move(message.error()));
    return {};
  }
  // The batch moves into the write and its buffer comes back afterwards: no copy either way.
  void StartText(std::string& text) override {
    std::string spare;
    if (!spares_.empty()) {
      spare = std::move(spares_.back());
      spares_.pop_back();
    }
    on_its_way_.push_back(conn_.StartWriteText(std::exchange(text, std::move(spare))));
  }
  common::Result<void> WaitWritten() override {
    if (on_its_way_.empty()) return {};
    common::Result<void> result = on_its_way_.front().Wait();
    spares_.push_back(on_its_way_.front().TakeBytes());
    on_its_way_.pop_front();
    return result;
  }
  common::Result<void> WriteClose(std::string_view payload) override {
    return conn_.WriteClose(payload);
  }
  void CloseSocket() override { conn_.CloseSocket(); }

 private:
  net::Connection& conn_;
  std::deque<net::PendingWrite> on_its_way_;  // oldest first
  std::vector<std::string> spares_;           // the buffers of messages written
};

// Large enough that the echo of a steady stream costs few writes; it is flushed before every
// wait, so a person watching sees each line when it is taken. Given by us: for a buffer it
// allocates itself the C library takes the file's block size (4096 for a pipe) instead.
char echoBuffer[64 * 1024];

}  // namespace

void pipe(net::Connection& conn) {
  std::setvbuf(stdout, echoBuffer, _IOFBF, sizeof echoBuffer);
  NetPipeConnection link(conn);
  RunPipe(link, STDIN_FILENO, stdout);
}

}  // namespace cli
