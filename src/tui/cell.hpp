#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "tui/cluster_table.hpp"
#include "tui/style.hpp"

namespace tui {

// One screen cell: a grapheme cluster, its display width and its style. A wide cluster takes
// its cell and the one to its right, which is a continuation cell (width 0, no text).
// Plain data so that frames copy and compare as memory; a link is part of what a cell shows.
class Cell {
 public:
  static constexpr std::size_t kInline = 15;

  Cell() { Set(" ", 1, {}); }
  // A cluster longer than kInline bytes goes into `clusters`; without a table it shows as
  // U+FFFD.
  Cell(std::string_view text, int width, Style style, ClusterTable* clusters = nullptr) {
    Set(text, width, style, clusters);
  }
  static Cell Continuation(Style style) {
    Cell c;
    c.size_ = 0;
    c.width_ = 0;
    c.style_ = style;
    return c;
  }

  // The cluster's bytes; empty for a continuation cell. A long cluster is looked up in the
  // table it was put in.
  std::string_view Text(const ClusterTable& clusters) const {
    if (size_ != kLong) return {bytes_, size_};
    return clusters.Get(ClusterId());
  }
  // Whether the text is held in a ClusterTable, under ClusterId().
  bool IsLong() const { return size_ == kLong; }
  std::uint32_t ClusterId() const {
    std::uint32_t id;
    std::memcpy(&id, bytes_, sizeof id);
    return id;
  }
  int Width() const { return width_; }
  bool IsContinuation() const { return width_ == 0; }
  const Style& GetStyle() const { return style_; }
  void SetStyle(Style s) { style_ = s; }
  // The hyperlink the cell belongs to (see link_table.hpp); 0 for none.
  std::uint32_t Link() const {
    return std::uint32_t{link_[0]} | std::uint32_t{link_[1]} << 8 | std::uint32_t{link_[2]} << 16;
  }
  void SetLink(std::uint32_t id) {
    link_[0] = static_cast<std::uint8_t>(id);
    link_[1] = static_cast<std::uint8_t>(id >> 8);
    link_[2] = static_cast<std::uint8_t>(id >> 16);
  }

  void Set(std::string_view text, int width, Style style, ClusterTable* clusters = nullptr) {
    style_ = style;
    width_ = static_cast<std::uint8_t>(width);
    SetLink(0);
    std::memset(bytes_, 0, sizeof bytes_);
    if (text.size() > kInline) {
      setLong(text, clusters);
      return;
    }
    size_ = static_cast<std::uint8_t>(text.size());
    std::memcpy(bytes_, text.data(), text.size());
  }

  // Cells have no padding bytes (checked below), so equality is equality of their memory;
  // a long cluster's id stands for its text within one table.
  friend bool operator==(const Cell& a, const Cell& b) {
    return std::memcmp(&a, &b, sizeof(Cell)) == 0;
  }

 private:
  // Clusters longer than kInline bytes live in a ClusterTable and bytes_ holds their id; size_
  // is then kLong.
  static constexpr std::uint8_t kLong = 0xFF;
  void setLong(std::string_view text, ClusterTable* clusters);
  char bytes_[kInline] = {};
  std::uint8_t size_ = 0;
  std::uint8_t width_ = 1;
  std::uint8_t link_[3] = {};  // 24 bits, in the bytes that were padding
  Style style_;
};
static_assert(sizeof(Cell) == 32 && std::has_unique_object_representations_v<Cell>);

}  // namespace tui
