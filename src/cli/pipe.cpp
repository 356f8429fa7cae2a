#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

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
    written_ = conn_.StartWriteText(std::exchange(text, std::move(spare_)));
  }
  common::Result<void> WaitWritten() override {
    common::Result<void> result = written_.Wait();
    spare_ = written_.TakeBytes();
    return result;
  }
  common::Result<void> WriteClose(std::string_view payload) override {
    return conn_.WriteClose(payload);
  }
  void CloseSocket() override { conn_.CloseSocket(); }

 private:
  net::Connection& conn_;
  net::PendingWrite written_;
  std::string spare_;  // the buffer of the last message written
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
