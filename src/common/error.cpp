/*
 * Builds the two special kinds of error by setting a private field after construction.
 */
#include "common/error.hpp"

namespace common {

Error Error::Wrap(Error cause, std::string message) {
  Error e(std::move(message));
  // Copies of the error share this one cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Close(int code, std::string reason, std::string message) {
  Error e(std::move(message));
  e.close_ = CloseInfo{code, std::move(reason)};
  return e;
}

}  // namespace common
