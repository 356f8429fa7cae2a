#pragma once

#include <memory>
#include <vector>

#include "tui/widget.hpp"

namespace tui {

// A stack of rows (or columns). Each entry has a fixed size in cells, or, with size 0, a share
// of the remaining space by proportion. The entry added with focus=true gets the focus.
class Flex : public Widget {
 public:
  enum class Direction { Rows, Columns };
  explicit Flex(Direction d = Direction::Rows) : direction_(d) {}

  void AddItem(std::shared_ptr<Widget> w, int fixedSize, int proportion, bool focus);
  // Changes an entry's fixed size and proportion; false when `w` is not an entry.
  bool ResizeItem(const Widget* w, int fixedSize, int proportion);

  void Draw(Frame& frame) override;
  bool HandleKey(const KeyEvent& key) override;
  Widget* FocusTarget() override;

 private:
  struct Item {
    std::shared_ptr<Widget> widget;
    int fixed;
    int proportion;
    bool focus;
  };
  void Layout();
  Direction direction_;
  std::vector<Item> items_;
};

}  // namespace tui
