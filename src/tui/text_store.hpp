#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

namespace tui {

// Append-only storage for the lines of a TextView: the bytes live in large chunks, and each
// line costs 16 bytes of bookkeeping (where it is, how long, the markup style at its start).
class TextStore {
 public:
  explicit TextStore(Style base = {}) : base_(base) { Clear(); }

  void SetBase(Style base) { base_ = base; }
  void SetMarkup(bool on) { markup_ = on; }

  // Appends text; "\n" ends the current line.
  void Append(std::string_view text);
  void Clear();

  // Lines that are shown: a last line left empty by a final "\n" does not count.
  std::size_t Count() const;
  // True when the text written so far ends with a line feed.
  bool EndsWithNewline() const { return lines_.size() > 1 && lines_.back().size == 0; }
  std::string_view Line(std::size_t i) const { return {lines_[i].data, lines_[i].size}; }
  // The markup style in force at the start of line i.
  const Style& StartStyle(std::size_t i) const { return styles_[lines_[i].style]; }
  // Bytes held for text, for the memory benchmark.
  std::size_t Capacity() const { return chunkBytes_; }

 private:
  struct Entry {
    const char* data;
    std::uint32_t size;
    std::uint32_t style;
  };
  void AppendToLast(std::string_view piece);
  char* Reserve(std::size_t n);
  std::uint32_t StyleIndex(const Style& s);

  Style base_;
  bool markup_ = true;
  std::deque<Entry> lines_;
  std::vector<Style> styles_;
  Style end_;  // style in force after the last byte of the last line
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t nextChunk_ = 1024;
  std::size_t chunkBytes_ = 0;
};

}  // namespace tui
