#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

// The request that opens a tunnel through an HTTP proxy to `target` (host:port), with Basic
// authorization when a user is given.
std::string HttpConnectRequest(std::string_view target, const std::optional<std::string>& user,
                               std::string_view password);

// Reads a proxy's answer to CONNECT as its bytes arrive, without I/O of its own: only the head
// matters, and the tunnel is open once a 2xx head has ended.
class HttpConnectReply {
 public:
  enum class Status { kNeedMore, kOpen, kFailed };

  // Messages name the tunnel's target, as in "CONNECT host:port: 407 Proxy ...".
  explicit HttpConnectReply(std::string target) : target_(std::move(target)) {}

  // Takes the next bytes of the answer. Nobody speaks in the tunnel before our TLS or upgrade
  // request, so bytes after the head fail the reply: they would be lost.
  Status Feed(std::string_view bytes);
  // Why the reply failed, safe to show: the proxy's own status text comes escaped.
  const std::string& Error() const { return error_; }

  // Proxies answer CONNECT with a few hundred bytes; a longer head is not one.
  static constexpr std::size_t kMaxHead = 16 * 1024;

 private:
  Status fail(std::string why);
  Status judge(std::string_view status_line);

  std::string target_;
  std::string head_;
  Status status_ = Status::kNeedMore;
  std::string error_;
};

}  // namespace net
