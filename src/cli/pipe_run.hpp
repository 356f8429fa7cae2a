#pragma once

#include <cstdio>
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
  virtual common::Result<void> WriteText(std::string_view text) = 0;
  virtual common::Result<void> WriteClose(std::string_view payload) = 0;
  virtual void CloseSocket() = 0;
};

// Pipe mode on an open connection: forwards the lines read from `input` in batches, echoing each
// line to `echo`, then closes with 1000 and waits for the server's side. Returns only on
// success, with the socket closed and no task of its own left running; every failure ends the
// process through Fatal.
void RunPipe(PipeConnection& conn, int input, std::FILE* echo);

}  // namespace cli
