#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace common {

// The code and reason of a WebSocket close frame, carried by close errors so that callers can
// tell a normal close (1000) from any other end of the connection.
struct CloseInfo {
  int code = 0;
  std::string reason;
};

// The one error type of the program: the text the user will see, an optional cause that a
// wrapping error keeps reachable, and the close code when the error ends a WebSocket.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose text is `message` and whose cause is `cause`.
  static Error Wrap(Error cause, std::string message);
  // A close error; its text is the one the WebSocket layer gives for this close.
  static Error Close(int code, std::string reason, std::string message);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const std::optional<CloseInfo>& CloseFrame() const { return close_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<CloseInfo> close_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace common
