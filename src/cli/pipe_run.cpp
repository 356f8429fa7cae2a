#include "cli/pipe_run.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cli/fatal.hpp"
#include "cli/pipe_batcher.hpp"
#include "cli/pipe_channel.hpp"
#include "cli/pipe_done.hpp"
#include "cli/pipe_input.hpp"

namespace cli {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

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

void echoLine(std::FILE* echo, std::string_view line, bool terminated) {
  // The line feed that ended the line is still behind it when no carriage return was cut.
  if (terminated) {
    std::fwrite(line.data(), 1, line.size() + 1, echo);
  } else {
    std::fwrite(line.data(), 1, line.size(), echo);
    std::fputc('\n', echo);
  }
}

}  // namespace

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

  ChunkChannel channel;
  std::thread input_task([&] {
    InputReader in(input);
    for (;;) {
      Chunk chunk = in.Next();
      const bool end = chunk.end;
      if (!chunk.bytes.empty() || chunk.error) channel.Put(std::move(chunk));
      if (end) break;
    }
    channel.Close();
  });

  // The echo is buffered: it goes out before the main thread waits for anything.
  Batcher batcher([&](std::string_view message) {
    std::fflush(echo);
    if (done.Given()) connectionClosed(done.Error());
    const common::Result<void> written = conn.WriteText(message);
    if (written) return;
    if (done.WaitFor(kWriteGrace)) connectionClosed(done.Error());
    connectionClosed(written.error());
  });

  Chunk chunk;
  for (;;) {
    const auto deadline = batcher.Deadline();
    if (deadline && Batcher::Clock::now() >= *deadline) {
      batcher.SendHeld();
      continue;
    }
    ChunkChannel::Taken taken = channel.TryTake(chunk);
    if (taken == ChunkChannel::Taken::kNone) {
      std::fflush(echo);
      taken = channel.Take(chunk, deadline);
    }
    if (taken == ChunkChannel::Taken::kNone) continue;
    if (taken == ChunkChannel::Taken::kClosed) break;
    ForEachLine(chunk.bytes, [&](std::string_view line, bool terminated) {
      echoLine(echo, line, terminated);
      batcher.Take(line);
    });
    if (chunk.error) {
      // Taken here rather than on the input task, so every line read before the error has
      // been echoed; the batch still held is not sent.
      std::fflush(echo);
      Fatal("error reading input: " + *chunk.error);
    }
  }

  batcher.SendHeld();
  std::fflush(echo);
  closing.store(true);
  (void)conn.WriteClose(kClosePayload);
  if (done.WaitFor(kCloseWait) && !isNormalClose(done.Error())) connectionClosed(done.Error());

  // The reader may still wait for a server that ignored the close: end it before the
  // connection can go away under it.
  conn.CloseSocket();
  reader.join();
  input_task.join();
}

}  // namespace cli
