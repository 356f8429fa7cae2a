/*
 * Splits a request target into its path and the decoded join parameters. ParseTarget cuts at "&"
 * and "=" before FormDecode sees the parts, so "%26" or "%3D" inside a value cannot split it.
 */
#include "server/wire/query.hpp"

#include "common/percent.hpp"

namespace server::wire {

std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const auto byte = common::PercentByte(s.substr(i));
      if (!byte) return std::nullopt;
      out += static_cast<char>(*byte);
      // Skips the two digits; the loop's own step passes the "%".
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
    // At the last pair amp + 1 would wrap to 0 and the loop would never end.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = FormDecode(pair.substr(0, eq));
    const auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Unknown keys are decoded too, so a bad "%" in one of them also refuses the target.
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
