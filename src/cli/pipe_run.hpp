#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace cli {

// What pipe mode needs of the WebSocket connection. Read is called by one thread while another
// writes; CloseSocket must make a pending Read fail.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Waits for the next data message and throws it away.
  virtual common::Result<void> Read() = 0;
  // Starts writing `text` as one text message and returns at once, as a write into a socket's
  // send buffer does. It may take the string, leaving another one in its place. A message
  // started while another is on its way follows it as soon as that one is written; RunPipe
  // keeps at most two on their way.
  virtual void StartText(std::string& text) = 0;
  // Waits until the oldest message on its way, if any, has been written, and says how that went.
  virtual common::Result<void> WaitWritten() = 0;
  virtual common::Result<void> WriteClose(std::string_view payload) = 0;
  virtual void CloseSocket() = 0;
};

// Pipe mode on an open connection: forwards the lines read from `input` in batches, echoing each
// line to `echo`, then closes with 1000 and waits for the server's side. Returns only on
// success, with the socket closed and no task of its own left running; every failure ends the
// process through Fatal.
void RunPipe(PipeConnection& conn, int input, std::FILE* echo);

}  // namespace cli
