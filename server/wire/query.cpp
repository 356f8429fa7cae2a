#include "server/wire/query.hpp"

namespace server::wire {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<JoinQuery> ParseTarget(std::string_view target) {
  JoinQuery q;
  const auto mark = target.find('?');
  q.path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return q;
  std::string_view rest = target.substr(mark + 1);
  bool seen_alias = false, seen_room = false, seen_mode = false;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = FormDecode(pair.substr(0, eq));
    const auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    if (*key == "alias" && !seen_alias) {
      q.alias = *value;
      seen_alias = true;
    } else if (*key == "room" && !seen_room) {
      q.room = *value;
      seen_room = true;
    } else if (*key == "mode" && !seen_mode) {
      q.pipe = *value == "pipe";
      seen_mode = true;
    }
  }
  return q;
}

}  // namespace server::wire
