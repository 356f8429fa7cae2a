// Placeholder until the WebSocket client lands: every dial fails plainly.
#include "net/connection.hpp"

namespace net {

struct Connection::Impl {};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, DialFailure> Connection::Dial(std::string_view,
                                                                         const DialOptions&) {
  return std::unexpected(DialFailure{common::Error("websocket: dialing is not built yet"), {}});
}
common::Result<std::string> Connection::Read() {
  return common::Fail("not connected");
}
common::Result<void> Connection::WriteText(std::string_view) {
  return common::Fail("not connected");
}
common::Result<void> Connection::WriteClose(std::string_view) {
  return common::Fail("not connected");
}
void Connection::CloseSocket() {}
bool Connection::IsTls() const {
  return false;
}
std::string Connection::TlsVersionName() const {
  return {};
}
std::vector<std::string> Connection::PeerCertificates() const {
  return {};
}
std::string CloseText(int, std::string_view) {
  return {};
}

}  // namespace net
