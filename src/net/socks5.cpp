/*
 * Runs the negotiation as a state machine over reply parts. Feed gathers bytes in reply_ until
 * need_ of them are there, then onReply judges the part by step_: it queues the next request in
 * output_, raises need_ to read more of the same reply, opens the tunnel or fails. The caller must
 * take the output before feeding the answer to it, since Feed treats bytes that arrive while
 * output is still queued as an error.
 */
#include "net/socks5.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/host_port.hpp"

namespace net {
namespace {

constexpr char kVersion = 5;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUserPassword = 0x02;
constexpr unsigned char kIpv4 = 0x01, kDomainName = 0x03, kIpv6 = 0x04;

// RFC 1928's reply field, 0x00 to 0x08.
constexpr std::array<std::string_view, 9> kReplies = {
    "succeeded",           "general failure",       "connection not allowed by ruleset",
    "network unreachable", "host unreachable",      "connection refused",
    "TTL expired",         "command not supported", "address type not supported"};

}  // namespace

// The lengths are given because the messages contain zero bytes, at which a plain C string would
// end.
Socks5Negotiation::Socks5Negotiation(std::string host, std::uint16_t port,
                                     std::optional<std::string> user, std::string password)
    : host_(std::move(host)), port_(port), user_(std::move(user)), password_(std::move(password)) {
  // Version, number of methods, the methods.
  output_ = user_ ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

std::size_t Socks5Negotiation::Need() const {
  return status_ == Status::kNeedMore ? need_ - reply_.size() : 0;
}

Socks5Negotiation::Status Socks5Negotiation::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (status_ != Status::kNeedMore) return fail("unexpected data after the reply");
    // Nothing is sent before its request: bytes past this reply are a fault of the server.
    if (!output_.empty()) return fail("unexpected data after the reply");
    const std::size_t take = std::min(bytes.size(), need_ - reply_.size());
    reply_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // A reply may come in several parts within one call, so the loop goes on while more is needed;
    // bytes left over once the tunnel is open turn success into failure.
    if (reply_.size() == need_ && onReply() != Status::kNeedMore && !bytes.empty())
      return fail("unexpected data after the reply");
  }
  return status_;
}

Socks5Negotiation::Status Socks5Negotiation::onReply() {
  const auto at = [this](std::size_t i) { return static_cast<unsigned char>(reply_[i]); };
  switch (step_) {
    case Step::kMethod:
      if (at(0) != kVersion) return fail("not a SOCKS5 server");
      // The server may also pick no authentication although a user was offered; the credentials
      // are then never sent. Picking this method when no user was offered fails below.
      if (at(1) == kUserPassword && user_) {
        // Each length travels in a single byte, so a longer value could not be encoded.
        if (user_->size() > 255 || password_.size() > 255)
          return fail("user name or password longer than 255 bytes");
        output_ = '\x01';  // the sub-negotiation's own version
        output_ += static_cast<char>(user_->size());
        output_ += *user_;
        output_ += static_cast<char>(password_.size());
        output_ += password_;
        step_ = Step::kAuth;
        need_ = 2;
        reply_.clear();
        return status_;
      }
      if (at(1) != kNoAuthentication) return fail("no acceptable authentication method");
      sendConnect();
      return status_;
    case Step::kAuth:
      // Its version byte goes unchecked: servers answer 1, as RFC 1929 says, or 5.
      if (at(1) != 0) return fail("user name or password refused");
      sendConnect();
      return status_;
    // From here on reply_ is kept while need_ grows, so indexes count from the start of the reply.
    // An IPv4 reply takes 4 + 4 + 2 = 10 bytes, an IPv6 one 22.
    case Step::kReplyHead:
      if (at(0) != kVersion) return fail("not a SOCKS5 server");
      if (at(1) != 0) {
        const std::string why = at(1) < kReplies.size() ? std::string(kReplies[at(1)])
                                                        : "reply " + std::to_string(at(1));
        return fail("connect to " + common::JoinHostPort(host_, std::to_string(port_)) + ": " +
                    why);
      }
      // The bound address that follows is read and dropped.
      if (at(3) == kIpv4) {
        need_ += 4 + 2;
      } else if (at(3) == kIpv6) {
        need_ += 16 + 2;
      } else if (at(3) == kDomainName) {
        need_ += 1;
        step_ = Step::kReplyNameLength;
        return status_;
      } else {
        return fail("unknown address type in the reply");
      }
      step_ = Step::kReplyRest;
      return status_;
    case Step::kReplyNameLength:
      // The length byte is the last one read, at index 4. For a name of 9 bytes need_ goes from 5
      // to 5 + 9 + 2 = 16, the 2 being the port.
      need_ += at(need_ - 1) + std::size_t{2};
      step_ = Step::kReplyRest;
      return status_;
    case Step::kReplyRest:
      step_ = Step::kDone;
      status_ = Status::kOpen;
      return status_;
    case Step::kDone:
      break;
  }
  return status_;
}

// Queues the CONNECT request and starts a new 4-byte reply part. It can fail on a long host name,
// which callers pass on by returning status_ afterwards.
void Socks5Negotiation::sendConnect() {
  // Version, CONNECT, reserved, then the address.
  output_.assign("\x05\x01\x00", 3);
  if (const auto ip = common::ParseIp(host_); ip && ip->v4) {
    output_ += static_cast<char>(kIpv4);
    // The IPv4 address is the last 4 of the 16 mapped bytes.
    output_.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
  } else if (ip) {
    output_ += static_cast<char>(kIpv6);
    output_.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
  } else if (host_.size() <= 255) {
    output_ += static_cast<char>(kDomainName);
    output_ += static_cast<char>(host_.size());
    output_ += host_;
  } else {
    output_.clear();
    fail("host name longer than 255 bytes");
    return;
  }
  // The port goes high byte first: 443 is sent as 0x01 0xBB.
  output_ += static_cast<char>(port_ >> 8);
  output_ += static_cast<char>(port_ & 0xFF);
  step_ = Step::kReplyHead;
  need_ = 4;
  reply_.clear();
}

Socks5Negotiation::Status Socks5Negotiation::fail(std::string why) {
  // The first reason is kept when a later check fails again, as when bytes remain after a refusal.
  if (status_ != Status::kFailed) error_ = std::move(why);
  status_ = Status::kFailed;
  output_.clear();
  return status_;
}

}  // namespace net
