#pragma once

#include <chrono>
#include <cstdlib>

namespace testsupport {

// How long a stress test runs: a few seconds in CI, longer with MURMURINO_STRESS_SECONDS.
inline std::chrono::seconds StressBudget() {
  const char* v = std::getenv("MURMURINO_STRESS_SECONDS");
  const int seconds = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 8);
}

}  // namespace testsupport
