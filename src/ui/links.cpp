#include "ui/links.hpp"

#include <algorithm>
#include <string>

#include "ui/markup.hpp"

namespace ui {
namespace {

// What `format` puts after the body of a mentioning line.
constexpr std::string_view kMentionEnd = "[-::-]";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool urlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '"' && c != '\'';
}

bool schemeByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The length of "http://" or "https://" (any case) at `at`, or 0.
std::size_t schemeAt(std::string_view body, std::size_t at) {
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (body.size() - at < scheme.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < scheme.size() && same; ++k) {
      const char c = body[at + k];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) == scheme[k];
    }
    if (same) return scheme.size();
  }
  return 0;
}

}  // namespace

std::vector<UrlSpan> FindUrls(std::string_view body) {
  std::vector<UrlSpan> urls;
  // Most bodies hold no address at all: one search decides.
  if (body.find("://") == std::string_view::npos) return urls;
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t scheme =
        (i == 0 || !schemeByte(body[i - 1])) && (body[i] == 'h' || body[i] == 'H')
            ? schemeAt(body, i)
            : 0;
    if (scheme == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < body.size() && !isBlank(body[end])) ++end;
    if (end > i + scheme && std::all_of(body.begin() + static_cast<std::ptrdiff_t>(i),
                                        body.begin() + static_cast<std::ptrdiff_t>(end), urlByte)) {
      urls.push_back({i, end});
    }
    i = end;
  }
  return urls;
}

std::vector<tui::TextView::Link> BodyLinks(std::string_view line, std::string_view body,
                                           bool mentioned) {
  std::vector<tui::TextView::Link> links;
  const std::vector<UrlSpan> urls = FindUrls(body);
  if (urls.empty()) return links;
  const std::string escaped = escapeTags(body);
  const std::size_t tail = mentioned ? kMentionEnd.size() : 0;
  if (line.size() < escaped.size() + tail) return links;
  const std::size_t start = line.size() - tail - escaped.size();
  if (line.compare(start, escaped.size(), escaped) != 0) return links;
  // Escaping only puts a "[" before some "]": walking both texts side by side maps a body offset
  // to its place in the escaped text.
  std::size_t raw = 0;
  std::size_t esc = 0;
  const auto to = [&](std::size_t offset) {
    while (raw < offset) {
      if (escaped[esc] == body[raw]) ++raw;
      ++esc;
    }
    return start + esc;
  };
  for (const UrlSpan& u : urls) {
    const std::size_t from = to(u.from);
    links.push_back({from, to(u.to), body.substr(u.from, u.to - u.from)});
  }
  return links;
}

}  // namespace ui
