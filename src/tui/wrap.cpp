#include "tui/wrap.hpp"

#include <algorithm>
#include <iterator>

#include "tui/control_picture.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

// A cluster never reaches further than this: a run of thousands of combining marks is cut
// into pieces rather than looked at whole for every row drawn near it.
constexpr std::size_t kMaxCluster = 256;

// Cells for one cluster, as Frame::Put shows it. With `standIns` only the cells' widths are
// right: a long cluster only counted need not take room in `clusters`.
void cellsFor(std::string_view cluster, int width, const Style& style, bool standIns,
              ClusterTable* clusters, Row& out) {
  ForEachShownPiece(cluster, width, [&](std::string_view piece, int cells) {
    if (cells == 2) {
      out.emplace_back(standIns ? std::string_view("wide") : piece, 2, style, clusters);
      out.push_back(Cell::Continuation(style));
    } else {
      out.emplace_back(standIns ? std::string_view(" ") : piece, 1, style, clusters);
    }
  });
}

}  // namespace

WrapPos LineStart(const Style& start, const WrapOptions& opt) {
  return WrapPos{MarkupCursor::Start(start, opt.markup)};
}

LineWrapper::LineWrapper(std::string_view line, const Style& base, const WrapOptions& opt,
                         const WrapPos& from, ClusterTable* clusters)
    : line_(line), base_(base), opt_(opt), pos_(from), clusters_(clusters) {}

// Lays out the cluster at the cursor into clusterCells_, or, for printable ASCII standing
// alone, straight into `item` (true then).
bool LineWrapper::makeCluster(Item& item) {
  MarkupCursor& m = pos_.markup;
  const auto first = static_cast<unsigned char>(line_[m.at]);
  if (first >= 0x20 && first < 0x7F &&
      (m.at + 1 < m.end ? static_cast<unsigned char>(line_[m.at + 1]) < 0x80 : !m.soft)) {
    // Printable ASCII followed by ASCII is a cluster of its own: the common case, made
    // without the general path.
    ascii_ = Cell(line_.substr(m.at, 1), 1, m.style);
    item = {&ascii_, 1, 1, first == ' ', true};
    return true;
  }
  // A cluster ends where its run ends; a piece cut only for length is made long enough.
  while (m.soft && m.end - m.at < kMaxCluster) m.Extend(line_, base_);
  const Grapheme g = NextGrapheme(line_.substr(m.at, std::min(m.end - m.at, kMaxCluster)));
  clusterAt_ = m.at;
  clusterCounted_ = counting_;
  clusterSize_ = g.text.size();
  clusterCells_.clear();
  tab_ = g.text == "\t";
  const auto byte = static_cast<unsigned char>(g.text[0]);
  if (g.text.size() == 1 && byte >= 0x20 && byte < 0x7F) {
    clusterCells_.emplace_back(g.text, 1, m.style);
  } else {
    cellsFor(g.text, g.width, m.style, counting_ && g.text.size() > Cell::kInline, clusters_,
             clusterCells_);
  }
  return false;
}

std::uint32_t LineWrapper::linkAt(std::size_t at) const {
  const auto after = std::upper_bound(links_.begin(), links_.end(), at,
                                      [](std::size_t a, const LinkSpan& l) { return a < l.from; });
  if (after == links_.begin()) return 0;
  const LinkSpan& l = *std::prev(after);
  return at < l.to ? l.id : 0;
}

bool LineWrapper::peek(int col, Item& item) {
  MarkupCursor& m = pos_.markup;
  while (true) {
    if (!m.Fill(line_, base_)) return false;
    if (clusterAt_ != m.at || clusterCounted_ != counting_) {
      if (makeCluster(item)) return true;
    }
    if (tab_ || !clusterCells_.empty()) break;
    m.at += clusterSize_;  // shows as nothing at all
    pos_.sub = pos_.tab = 0;
  }
  if (tab_) {
    // Its blanks reach the next tab stop from the column where the tab began.
    if (pos_.sub == 0) pos_.tab = static_cast<std::uint32_t>(opt_.tabWidth - col % opt_.tabWidth);
    blank_ = Cell(" ", 1, m.style);
    item = {&blank_, 1, 1, true, false};
    return true;
  }
  const Cell* c = &clusterCells_[pos_.sub];
  // Wide clusters travel with their continuation cell; pictures may be several cells.
  const std::uint32_t count = c->Width() == 2 && pos_.sub + 1 < clusterCells_.size() ? 2 : 1;
  item = {c, count, c->Width() + (count == 2 ? c[1].Width() : 0),
          count == 1 && clusterSize_ == 1 && line_[m.at] == ' ', false};
  return true;
}

void LineWrapper::advance(const Item& item) {
  if (item.ascii) {
    ++pos_.markup.at;
    return;
  }
  pos_.sub += item.count;
  const std::size_t cells = tab_ ? pos_.tab : clusterCells_.size();
  if (pos_.sub < cells) return;
  pos_.markup.at += clusterSize_;
  pos_.sub = pos_.tab = 0;
}

bool LineWrapper::NextRow(Row* cells) {
  if (cells != nullptr) cells->clear();
  counting_ = cells == nullptr;
  const int width = opt_.width < 1 ? 1 : opt_.width;
  int col = 0;
  std::size_t used = 0;       // cells in the row
  std::size_t breakUsed = 0;  // cells up to the last blank, where the row may break (0: none)
  WrapPos breakPos;
  Item item{};
  while (peek(col, item)) {
    if (col > 0 && col + item.width > width && opt_.wrap) {
      if (item.blank && opt_.words) {
        advance(item);  // a blank at the edge: the break itself
        return true;
      }
      if (opt_.words && breakUsed > 0 && breakUsed < used) {
        // The word begun on this row moves to the next one whole.
        if (cells != nullptr) cells->resize(breakUsed);
        pos_ = breakPos;
      }
      return true;
    }
    if (!opt_.wrap && col + item.width > width) {
      // Nothing further fits on the one row.
      MarkupCursor& m = pos_.markup;
      m.at = m.end = m.resume = line_.size();
      m.soft = false;
      return false;
    }
    if (cells != nullptr) {
      if (item.count == 1) {
        cells->push_back(*item.cells);
      } else {
        cells->insert(cells->end(), item.cells, item.cells + item.count);
      }
      if (!links_.empty()) {
        const std::uint32_t id = linkAt(pos_.markup.at);
        for (auto c = cells->end() - static_cast<std::ptrdiff_t>(item.count);
             id != 0 && c != cells->end(); ++c)
          c->SetLink(id);
      }
    }
    col += item.width;
    used += item.count;
    advance(item);
    if (item.blank) {
      breakUsed = used;
      breakPos = pos_;
    }
  }
  return false;
}

void WrapLine(std::string_view line, const Style& start, const Style& base, const WrapOptions& opt,
              std::vector<Row>& rows, ClusterTable* clusters) {
  LineWrapper w(line, base, opt, LineStart(start, opt), clusters);
  do {
    rows.emplace_back();
  } while (w.NextRow(&rows.back()));
}

}  // namespace tui
