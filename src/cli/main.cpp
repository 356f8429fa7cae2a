#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <variant>
#include <vector>

#include "cli/startup.hpp"

namespace {

// A standard stream that was closed at start would hand its number to the next socket or file
// we open, and input or output would then go there. Give it /dev/null instead: a closed
// standard input then reads as empty, which still means pipe mode.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto start = cli::StartUp(args);
  if (const int* status = std::get_if<int>(&start)) return *status;
  return cli::Run(std::get<cli::Options>(start));
}
