#pragma once

#include <memory>
#include <string>

namespace server::wire {

// One encoded frame, encoded once and shared by every queue it is delivered to. Immutable, so
// any number of connections (and threads) may hold it.
using SharedFrame = std::shared_ptr<const std::string>;

inline SharedFrame Share(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace server::wire
