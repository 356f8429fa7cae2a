#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// The kernel's id of the calling thread, for ThreadSleeps.
inline int ThisThreadId() {
  return static_cast<int>(::syscall(SYS_gettid));
}

// Waits until thread `tid` of this process is asleep in the kernel (blocked in a wait): the
// state a test means when it lets a producer run into a full queue. False on time-out.
inline bool WaitUntilThreadSleeps(int tid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // "tid (comm) S ...": the state follows the last parenthesis.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace testsupport
