#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tui/cell.hpp"
#include "tui/markup.hpp"
#include "tui/style.hpp"

namespace tui {

// One shown row of a wrapped line: its cells from the left edge (wide clusters are followed by
// their continuation cell).
using Row = std::vector<Cell>;

struct WrapOptions {
  int width = 80;
  bool wrap = true;   // without it, a line is one row, cut at the width
  bool words = true;  // break after blanks where possible, else at any cluster
  bool markup = true;
  int tabWidth = 4;
};

// Where a row of a wrapped line starts: all it takes to lay the line out from there on, so that
// a long line need not be laid out from its start (nor kept as cells) to show a few of its rows.
struct WrapPos {
  MarkupCursor markup;    // markup.at: the row's first cluster
  std::uint32_t sub = 0;  // cells of that cluster already shown on the row before
  std::uint32_t tab = 0;  // for a tab split between rows: the blanks it makes in all
};

// Bytes [from, to) of a line's markup show link `id` (see link_table.hpp).
struct LinkSpan {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t id = 0;
};

// Where a line's first row starts; `start` is the style in force at the line's start.
WrapPos LineStart(const Style& start, const WrapOptions& opt);

// Lays out one line (markup, no line feeds) row by row, starting at any row's WrapPos.
// `base` is the style "-" resets to. Control characters become visible pictures. Long clusters
// in the cells go to `clusters`: the table of the frame they are drawn into.
class LineWrapper {
 public:
  LineWrapper(std::string_view line, const Style& base, const WrapOptions& opt, const WrapPos& from,
              ClusterTable* clusters = nullptr);

  // Lays out the row that starts at Pos() and moves Pos() to the next row. Its cells go to
  // `cells` unless it is null (counting rows only). Returns whether another row follows.
  bool NextRow(Row* cells);
  // The line's links, ordered and apart; the cells of a cluster that starts inside one carry its
  // id. The spans must outlive the wrapper.
  void SetLinks(std::span<const LinkSpan> links) { links_ = links; }
  const WrapPos& Pos() const { return pos_; }

 private:
  struct Item {
    const Cell* cells;
    std::uint32_t count;  // 1, or 2 for a wide cluster and its continuation
    int width;
    bool blank;
    bool ascii;  // a printable ASCII character, its own cluster
  };
  bool makeCluster(Item& item);
  std::uint32_t linkAt(std::size_t at) const;
  bool peek(int col, Item& item);
  void advance(const Item& item);

  std::string_view line_;
  Style base_;
  WrapOptions opt_;
  WrapPos pos_;
  ClusterTable* clusters_;
  std::span<const LinkSpan> links_;
  bool counting_ = false;  // rows are only counted: cells need not be exact
  // The cells of the cluster at clusterAt_ (made while counting, or not).
  std::size_t clusterAt_ = static_cast<std::size_t>(-1);
  bool clusterCounted_ = false;
  std::size_t clusterSize_ = 0;
  bool tab_ = false;
  Row clusterCells_;
  Cell blank_;
  Cell ascii_;
};

// All rows of a line at once.
void WrapLine(std::string_view line, const Style& start, const Style& base, const WrapOptions& opt,
              std::vector<Row>& rows, ClusterTable* clusters = nullptr);

}  // namespace tui
