// Web addresses in any body: every address found is one the terminal may get (its scheme, then
// printable ASCII without quotes up to a blank or the end), and its link in the chat line covers
// exactly the text that shows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tui/markup.hpp"
#include "ui/links.hpp"
#include "ui/markup.hpp"

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkUrl(std::string_view body, const ui::UrlSpan& u, std::size_t after) {
  if (u.from < after || u.to <= u.from || u.to > body.size()) std::abort();
  const std::string_view url = body.substr(u.from, u.to - u.from);
  std::string lower(url.substr(0, 8));
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) std::abort();
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '"' || c == '\'') std::abort();
  }
  if (u.to < body.size() && !blank(body[u.to])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto urls = ui::FindUrls(body);
  std::size_t after = 0;
  for (const ui::UrlSpan& u : urls) {
    checkUrl(body, u, after);
    after = u.to;
  }
  for (const bool mentioned : {false, true}) {
    const std::string line = ui::format("a", body, false, mentioned, ui::ClockTime{9, 5});
    const auto links = ui::BodyLinks(line, body, mentioned);
    if (links.size() != urls.size()) std::abort();
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::string_view url = body.substr(urls[i].from, urls[i].to - urls[i].from);
      if (links[i].target != url || links[i].to > line.size()) std::abort();
      if (tui::ShownText(line.substr(links[i].from, links[i].to - links[i].from)) != url)
        std::abort();
    }
  }
  return 0;
}
