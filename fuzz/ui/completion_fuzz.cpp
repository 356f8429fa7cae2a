// Completion over aliases a server may send and any text: never a crash, an edit always inside
// the text, and nothing inserted that holds a control character. Lines ending in " joined" are
// join notices: the names taken from them are pieces of the line without blanks or commas.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/completion.hpp"
#include "ui/join_notice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Aliases, one per line, then a blank line, then the text.
  ui::Completion completion("me");
  const std::size_t split = input.find("\n\n");
  std::string_view aliases = input.substr(0, split);
  std::string text(split == std::string_view::npos ? std::string_view() : input.substr(split + 2));
  while (!aliases.empty()) {
    const std::size_t end = aliases.find('\n');
    const std::string_view line = aliases.substr(0, end);
    if (line.ends_with(" joined")) {
      for (const std::string_view name : ui::JoinedNames(line)) {
        if (name.empty() || name.data() < line.data() ||
            name.data() + name.size() > line.data() + line.size() ||
            name.find_first_of(" ,") != std::string_view::npos)
          std::abort();
        completion.Saw(name);
      }
    } else {
      completion.Saw(line);
    }
    aliases = end == std::string_view::npos ? std::string_view() : aliases.substr(end + 1);
  }
  for (int tab = 0; tab < 4; ++tab) {
    const auto edit = completion.Tab(text, text.size(), tab == 3);
    if (!edit) break;
    if (edit->from > edit->to || edit->to > text.size()) std::abort();
    const std::string& in = edit->text;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto b = static_cast<unsigned char>(in[i]);
      if (b < 0x20 || b == 0x7f) std::abort();
      // C1 controls, U+0080 to U+009F.
      if (b == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0xa0)
        std::abort();
    }
    text.replace(edit->from, edit->to - edit->from, edit->text);
  }
  return 0;
}
