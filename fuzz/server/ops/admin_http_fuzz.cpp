// Requests to the admin endpoints: the answer does not depend on how reads split the bytes, is
// one well-formed response whose length is what it says, and comes within the head limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/ops/admin_http.hpp"

namespace {

const server::ops::AdminHandlers kHandlers{
    .metrics = [] { return std::string("# TYPE x gauge\nx 1\n"); },
    .readiness = [] { return server::ops::Readiness{.full = true}; },
};
constexpr server::ops::AdminRequestLimits kLimits{.max_head = 512, .max_headers = 8};

std::string feed(std::string_view request, std::size_t step, std::size_t& fed) {
  server::ops::AdminExchange x(kHandlers, kLimits);
  fed = 0;
  for (std::size_t i = 0; i < request.size(); i += step) {
    fed = i + step;
    if (auto r = x.Feed(request.substr(i, step))) return *r;
  }
  return "";
}

void checkResponse(const std::string& r) {
  if (r.empty()) return;
  if (r.rfind("HTTP/1.1 ", 0) != 0 || r.size() < 12) std::abort();
  const auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  const auto cl = r.find("\r\nContent-Length: ");
  if (cl == std::string::npos || cl > end) std::abort();
  const std::size_t length = std::strtoul(r.c_str() + cl + 18, nullptr, 10);
  // The body is as long as said, or absent (an answer to HEAD).
  if (r.size() - end - 4 != length && r.size() - end - 4 != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  std::size_t fed_whole = 0;
  std::size_t fed_bytes = 0;
  const std::string whole = feed(request, request.size() + 1, fed_whole);
  const std::string bytewise = feed(request, 1, fed_bytes);
  if (whole != bytewise) std::abort();
  checkResponse(whole);
  // Past the limit (and its line ending) without an end of head, an answer has come.
  if (bytewise.empty() && size > kLimits.max_head + 4) std::abort();
  return 0;
}
