#include "net/http_connect.hpp"

#include <openssl/evp.h>

#include "net/visible.hpp"

namespace net {
namespace {

// Status texts can be long; what a user needs of one fits in a line.
constexpr std::size_t kMaxShown = 512;

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The end of the head: an empty line, its line ends CRLF or (leniently) a bare LF. The search
// starts at `from`, so that a head fed byte by byte is not scanned again each time.
std::size_t headEnd(std::string_view head, std::size_t from) {
  for (std::size_t lf = head.find('\n', from); lf != std::string_view::npos;
       lf = head.find('\n', lf + 1)) {
    std::size_t next = lf + 1;
    if (next < head.size() && head[next] == '\r') ++next;
    if (next < head.size() && head[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

// At most kMaxShown bytes, cut before a UTF-8 continuation byte so no character is split.
std::string_view shorten(std::string_view s) {
  if (s.size() <= kMaxShown) return s;
  std::size_t n = kMaxShown;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string HttpConnectRequest(std::string_view target, const std::optional<std::string>& user,
                               std::string_view password) {
  std::string request = "CONNECT ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += target;
  request += "\r\n";
  if (user) {
    std::string credentials = *user;
    credentials += ':';
    credentials += password;
    request += "Proxy-Authorization: Basic " + base64(credentials) + "\r\n";
  }
  request += "\r\n";
  return request;
}

HttpConnectReply::Status HttpConnectReply::Feed(std::string_view bytes) {
  if (status_ != Status::kNeedMore) {
    if (status_ == Status::kOpen && !bytes.empty()) return fail("unexpected data after the answer");
    return status_;
  }
  const std::size_t before = head_.size();  // at most kMaxHead while more is needed
  head_.append(bytes.substr(0, kMaxHead + 1 - before));
  // An empty line completed by these bytes starts at most two bytes before them.
  const std::size_t end = headEnd(head_, before >= 2 ? before - 2 : 0);
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead)
      return fail("answer head longer than " + std::to_string(kMaxHead) + " bytes");
    return Status::kNeedMore;
  }
  if (end > kMaxHead) return fail("answer head longer than " + std::to_string(kMaxHead) + " bytes");
  std::string_view line(head_);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A refusal may come with a body; only an open tunnel must be quiet.
  if (judge(line) == Status::kOpen && before + bytes.size() > end)
    return fail("unexpected data after the answer");
  return status_;
}

HttpConnectReply::Status HttpConnectReply::judge(std::string_view status_line) {
  // "HTTP/1.1 200 Connection established": the status is what follows the version.
  const auto sp = status_line.find(' ');
  const std::string_view status =
      sp == std::string_view::npos ? status_line : status_line.substr(sp + 1);
  const bool ok = status_line.starts_with("HTTP/1.") && status.size() >= 3 && status[0] == '2' &&
                  status.substr(0, 3).find_first_not_of("0123456789") == std::string_view::npos &&
                  (status.size() == 3 || status[3] == ' ');
  if (!ok) return fail("CONNECT " + target_ + ": " + Visible(shorten(status)));
  status_ = Status::kOpen;
  head_.clear();
  head_.shrink_to_fit();
  return status_;
}

HttpConnectReply::Status HttpConnectReply::fail(std::string why) {
  status_ = Status::kFailed;
  error_ = std::move(why);
  return status_;
}

}  // namespace net
