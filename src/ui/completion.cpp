#include "ui/completion.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"

namespace ui {
namespace {

// Lower case, code point by code point, for comparing without regard to case.
std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    if (d.valid) {
      common::AppendUtf8(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// Text that may go into the input box as it is: UTF-8 without C0, DEL or C1 controls.
bool typable(std::string_view text) {
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

bool spaceAt(std::string_view text, std::size_t at) {
  const common::Decoded d = common::DecodeUtf8(text.substr(at));
  return d.valid && common::IsUnicodeSpace(d.cp);
}

// Start of the word that ends at `end`: the run of non-blank characters before it.
std::size_t wordStart(std::string_view text, std::size_t end) {
  while (end > 0) {
    const common::Decoded d = common::DecodeLastUtf8(text.substr(0, end));
    if (d.valid && common::IsUnicodeSpace(d.cp)) break;
    end -= d.size;
  }
  return end;
}

}  // namespace

Completion::Completion(std::string_view own) : own_(own) {}

void Completion::Saw(std::string_view alias) {
  if (alias.empty() || alias.size() > kMaxAliasBytes || alias == own_) return;
  if (!aliases_.empty() && aliases_.front() == alias) return;  // the same speaker again
  // Nor is what the server refuses as an alias: a sender taken from "a:: hi" is no one's name.
  if (!typable(alias) || alias.ends_with(':')) return;
  auto it = std::find(aliases_.begin(), aliases_.end(), alias);
  if (it == aliases_.end()) {
    if (aliases_.size() >= kMaxAliases) aliases_.pop_back();
    aliases_.emplace(aliases_.begin(), alias);
  } else {
    std::rotate(aliases_.begin(), it, it + 1);
  }
}

std::optional<Completion::Edit> Completion::Tab(std::string_view text, std::size_t cursor,
                                                bool back) {
  if (cursor > text.size()) return std::nullopt;
  if (cycle_) {
    Cycle& c = *cycle_;
    const std::string& last = c.candidates[c.index];
    const bool same = cursor == c.cursor && text.size() == c.size && c.from <= cursor &&
                      text.substr(c.from, cursor - c.from) == last + c.suffix;
    if (same) {
      const std::size_t n = c.candidates.size();
      c.index = back ? (c.index + n - 1) % n : (c.index + 1) % n;
      Edit edit{c.from, cursor, c.candidates[c.index] + c.suffix};
      c.size = text.size() - (cursor - c.from) + edit.text.size();
      c.cursor = c.from + edit.text.size();
      return edit;
    }
    cycle_.reset();
  }
  if (back) return std::nullopt;

  // Only at the end of a word: completing into the middle of one would glue text to it.
  if (cursor < text.size() && !spaceAt(text, cursor)) return std::nullopt;
  const std::size_t start = wordStart(text, cursor);
  const std::string_view word = text.substr(start, cursor - start);
  const std::size_t at = word.rfind('@');
  Cycle c;
  if (at != std::string_view::npos) {
    c.from = start + at + 1;
  } else if (start == 0 && !word.empty()) {
    c.from = 0;
    c.suffix = ": ";
  } else {
    return std::nullopt;
  }
  const std::string prefix = fold(text.substr(c.from, cursor - c.from));
  for (const std::string& alias : aliases_) {
    if (fold(alias).starts_with(prefix)) c.candidates.push_back(alias);
  }
  if (c.candidates.empty()) return std::nullopt;
  Edit edit{c.from, cursor, c.candidates.front() + c.suffix};
  c.size = text.size() - (cursor - c.from) + edit.text.size();
  c.cursor = c.from + edit.text.size();
  cycle_ = std::move(c);
  return edit;
}

}  // namespace ui
