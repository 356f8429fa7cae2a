/*
 * Browses sent texts by a position in a deque, one past the end being the draft; moveTo saves the
 * text being left before it fetches the next.
 */
#include "ui/history.hpp"

#include "common/unicode_space.hpp"

namespace ui {

void History::Add(std::string_view text) {
  // Keys are positions, which pop_front below would shift onto other entries.
  left_.clear();
  if (!common::IsBlank(text) && (entries_.empty() || entries_.back() != text)) {
    entries_.emplace_back(text);
    if (entries_.size() > kLimit) entries_.pop_front();
  }
  at_ = entries_.size();
}

std::optional<std::string> History::Older(std::string_view shown) {
  if (at_ == 0) return std::nullopt;
  return moveTo(at_ - 1, shown);
}

std::optional<std::string> History::Newer(std::string_view shown) {
  if (at_ >= entries_.size()) return std::nullopt;
  return moveTo(at_ + 1, shown);
}

void History::Recall(std::size_t index, std::string_view shown) {
  if (index < entries_.size()) moveTo(index, shown);
}

std::optional<std::string> History::moveTo(std::size_t to, std::string_view shown) {
  // Unchanged recalled entries need no copy of their own.
  if (at_ == entries_.size() || shown != entries_[at_]) {
    left_[at_] = std::string(shown);
  } else {
    // A recalled text put back to its original drops its earlier edit, which the lookup below
    // would otherwise return.
    left_.erase(at_);
  }
  at_ = to;
  if (const auto it = left_.find(to); it != left_.end()) return it->second;
  if (to == entries_.size()) return std::string();
  return entries_[to];
}

}  // namespace ui
