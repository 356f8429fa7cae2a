/*
 * Shares out a rectangle among child widgets along one axis. Draw runs Layout first, so a changed
 * entry takes its new place at the next Draw. Keys and focus go to the first entry marked for
 * focus; without one, keys stay unhandled and the Flex is its own focus target.
 */
#include "tui/flex.hpp"

namespace tui {

void Flex::AddItem(std::shared_ptr<Widget> w, int fixedSize, int proportion, bool focus) {
  items_.push_back({std::move(w), fixedSize, proportion, focus});
}

bool Flex::ResizeItem(const Widget* w, int fixedSize, int proportion) {
  for (Item& item : items_) {
    if (item.widget.get() == w) {
      item.fixed = fixedSize;
      item.proportion = proportion;
      return true;
    }
  }
  return false;
}

void Flex::Layout() {
  const Rect r = GetRect();
  const int total = direction_ == Direction::Rows ? r.height : r.width;
  int fixedSum = 0;
  int propSum = 0;
  for (const Item& item : items_) {
    if (item.fixed > 0) {
      fixedSum += item.fixed;
    } else {
      propSum += item.proportion;
    }
  }
  int remaining = total - fixedSum;
  if (remaining < 0) remaining = 0;
  int pos = direction_ == Direction::Rows ? r.y : r.x;
  const int end = pos + total;
  int propLeft = propSum;
  for (Item& item : items_) {
    int size = item.fixed;
    if (size <= 0) {
      // Dividing what is left by the proportions still to come loses no cell to rounding: 10 cells
      // over three equal shares become 3, 3 and 4.
      size = propLeft > 0 ? remaining * item.proportion / propLeft : 0;
      propLeft -= item.proportion;
      remaining -= size;
    }
    // Fixed sizes may add up to more than the total; later entries are then cut, down to 0, and
    // Draw skips the empty ones.
    if (pos + size > end) size = end - pos;
    if (size < 0) size = 0;
    if (direction_ == Direction::Rows) {
      item.widget->SetRect({r.x, pos, r.width, size});
    } else {
      item.widget->SetRect({pos, r.y, size, r.height});
    }
    pos += size;
  }
}

void Flex::Draw(Frame& frame) {
  Layout();
  for (Item& item : items_) {
    if (!item.widget->GetRect().Empty()) item.widget->Draw(frame);
  }
}

bool Flex::HandleKey(const KeyEvent& key) {
  for (Item& item : items_) {
    if (item.focus) return item.widget->HandleKey(key);
  }
  return false;
}

Widget* Flex::FocusTarget() {
  for (Item& item : items_) {
    if (item.focus) return item.widget->FocusTarget();
  }
  return this;
}

}  // namespace tui
