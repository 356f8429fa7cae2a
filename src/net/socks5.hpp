#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace net {

// The client side of a SOCKS5 negotiation (RFC 1928, user and password by RFC 1929), fed the
// server's bytes as they arrive and with no I/O of its own. The caller sends TakeOutput(), reads
// at most Need() bytes, feeds them, and repeats until the status is no longer kNeedMore.
// Reading no more than Need() never takes bytes that belong to the tunnel.
class Socks5Negotiation {
 public:
  enum class Status { kNeedMore, kOpen, kFailed };

  // Connects to host:port; `host` without brackets, an IP literal sent as an address. With a
  // user, user and password authentication is offered besides none.
  Socks5Negotiation(std::string host, std::uint16_t port, std::optional<std::string> user,
                    std::string password);

  // Bytes to send before reading on; empty when there are none.
  std::string TakeOutput() { return std::exchange(output_, {}); }
  // How many bytes the current reply still needs, at least 1 while more is needed.
  std::size_t Need() const;
  Status Feed(std::string_view bytes);
  // Why the negotiation failed; fixed texts only, nothing the server sent.
  const std::string& Error() const { return error_; }

 private:
  enum class Step { kMethod, kAuth, kReplyHead, kReplyNameLength, kReplyRest, kDone };
  Status fail(std::string why);
  Status onReply();
  void sendConnect();

  std::string host_;
  std::uint16_t port_;
  std::optional<std::string> user_;
  std::string password_;
  Step step_ = Step::kMethod;
  std::size_t need_ = 2;  // bytes of the current reply part
  std::string reply_;     // what has come of it
  std::string output_;
  Status status_ = Status::kNeedMore;
  std::string error_;
};

}  // namespace net
