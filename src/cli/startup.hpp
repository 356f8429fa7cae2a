#pragma once

#include <span>
#include <string>
#include <variant>

namespace cli {

// What start-up hands on to connecting; fixed before the dial.
struct Options {
  std::string address;  // the Server address, host:port
  std::string room;
  std::string alias;
  bool tls = true;
  bool full_screen = false;  // standard input is a terminal
};

// Defines and parses the flags, answers help and version requests and command-line errors, and
// chooses the mode. Returns the options, or the exit status when the program ends here.
std::variant<Options, int> StartUp(std::span<const std::string> args);

// Connects with the options and runs the chosen mode; returns the exit status of an orderly end.
int Run(const Options& options);

}  // namespace cli
