/*
 * Cuts a join notice into names without copying: the ending is dropped, the rest is split at
 * commas and each piece again at "and", and oneWord decides which pieces are kept.
 */
#include "ui/join_notice.hpp"

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"

namespace ui {
namespace {

// One word that may be an alias: no white space, no comma.
bool oneWord(std::string_view name) {
  if (name.empty() || name.find(',') != std::string_view::npos) return false;
  while (!name.empty()) {
    const common::Decoded d = common::DecodeUtf8(name);
    // Bytes that do not decode are not taken for white space, so they do not rule a name out.
    if (d.valid && common::IsUnicodeSpace(d.cp)) return false;
    name.remove_prefix(d.size);
  }
  return true;
}

// Splits `list` at `separator`, passing each piece on.
template <typename Fn>
void splitAt(std::string_view list, std::string_view separator, Fn&& fn) {
  for (std::size_t at = list.find(separator); at != std::string_view::npos;
       at = list.find(separator)) {
    fn(list.substr(0, at));
    list.remove_prefix(at + separator.size());
  }
  // The last piece, or the whole list when it holds no separator; it may be empty, which oneWord
  // rejects.
  fn(list);
}

}  // namespace

std::vector<std::string_view> JoinedNames(std::string_view line) {
  constexpr std::string_view kJoined = " joined";
  std::vector<std::string_view> names;
  if (!line.ends_with(kJoined)) return names;
  line.remove_suffix(kJoined.size());
  splitAt(line, ", ", [&](std::string_view item) {
    splitAt(item, " and ", [&](std::string_view name) {
      if (oneWord(name)) names.push_back(name);
    });
  });
  return names;
}

}  // namespace ui
