#pragma once

#include <string>

#include "cli/startup.hpp"
#include "net/connection.hpp"

namespace cli {

// Pipe mode: forwards standard input to the room in batches, closes with 1000 and waits for the
// server's side. Returns only on success; every failure ends the process through Fatal.
void pipe(net::Connection& conn);

// Full-screen mode: the chat window on the connection until Ctrl+C (returns) or the end of the
// connection (Fatal). `notices` is what the trust layer wrote during the dial.
void fullScreen(net::Connection& conn, const Options& options, const std::string& notices);

}  // namespace cli
