// A proxy's answer to CONNECT: the outcome does not depend on how reads split the bytes, and
// what a failure says holds no control character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"
#include "net/http_connect.hpp"

namespace {

struct Outcome {
  net::HttpConnectReply::Status status;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome feed(std::string_view answer, std::size_t step) {
  net::HttpConnectReply reply("chat.example.com:7347");
  auto status = net::HttpConnectReply::Status::kNeedMore;
  for (std::size_t i = 0; i < answer.size(); i += step) status = reply.Feed(answer.substr(i, step));
  return {status, reply.Error()};
}

void checkVisible(std::string_view text) {
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) std::abort();
    text.remove_prefix(d.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = feed(answer, answer.size() + 1);
  if (feed(answer, step) != whole) std::abort();
  if ((whole.status == net::HttpConnectReply::Status::kFailed) == whole.error.empty()) std::abort();
  checkVisible(whole.error);
  return 0;
}
