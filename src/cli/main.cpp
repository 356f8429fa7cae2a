#include <string>
#include <variant>
#include <vector>

#include "cli/startup.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto start = cli::StartUp(args);
  if (const int* status = std::get_if<int>(&start)) return *status;
  return cli::Run(std::get<cli::Options>(start));
}
