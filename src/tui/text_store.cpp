#include "tui/text_store.hpp"

#include <cstring>

#include "tui/markup.hpp"

namespace tui {
namespace {
constexpr std::size_t kMaxChunk = 64 * 1024;
}

void TextStore::Clear() {
  lines_.clear();
  styles_.assign(1, base_);
  chunks_.clear();
  free_ = nullptr;
  left_ = 0;
  nextChunk_ = 1024;
  chunkBytes_ = 0;
  end_ = base_;
  lines_.push_back({"", 0, 0});
}

std::size_t TextStore::Count() const {
  return lines_.size() - (lines_.back().size == 0 ? 1 : 0);
}

char* TextStore::Reserve(std::size_t n) {
  if (n > left_) {
    // Chunks grow up to 64 KiB; the tail of the old one is given up (a fraction of a line).
    std::size_t size = nextChunk_;
    if (nextChunk_ < kMaxChunk) nextChunk_ *= 2;
    if (size < n) size = n;
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    chunkBytes_ += size;
    free_ = chunks_.back().get();
    left_ = size;
  }
  char* p = free_;
  free_ += n;
  left_ -= n;
  return p;
}

std::uint32_t TextStore::StyleIndex(const Style& s) {
  // Styles at line starts repeat a lot; the last few cover nearly every case.
  const std::size_t n = styles_.size();
  for (std::size_t i = n; i > 0 && i + 8 > n; --i) {
    if (styles_[i - 1] == s) return static_cast<std::uint32_t>(i - 1);
  }
  if (styles_[0] == s) return 0;
  styles_.push_back(s);
  return static_cast<std::uint32_t>(styles_.size() - 1);
}

void TextStore::AppendToLast(std::string_view piece) {
  if (piece.empty()) return;
  Entry& last = lines_.back();
  if (last.size > 0 && last.data + last.size == free_ && piece.size() <= left_) {
    std::memcpy(free_, piece.data(), piece.size());
    free_ += piece.size();
    left_ -= piece.size();
  } else {
    char* p = Reserve(last.size + piece.size());
    if (last.size > 0) std::memcpy(p, last.data, last.size);
    std::memcpy(p + last.size, piece.data(), piece.size());
    last.data = p;
  }
  const std::uint32_t before = last.size;
  last.size += static_cast<std::uint32_t>(piece.size());
  if (markup_) {
    // A tag may have been split between two writes: recompute from the line's start.
    end_ = before == 0 ? StyleAfter(piece, styles_[last.style], base_)
                       : StyleAfter({last.data, last.size}, styles_[last.style], base_);
  }
}

void TextStore::Append(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    AppendToLast(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    lines_.push_back({"", 0, StyleIndex(end_)});
    text.remove_prefix(nl + 1);
  }
}

}  // namespace tui
