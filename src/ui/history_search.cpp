/*
 * The search is a stack of steps: a typed character or an Older that searches pushes one, and
 * Backspace pops back to an earlier result without searching again. The bottom step, with no
 * entry, is never popped, so steps_.back() is valid even when idle. Start must come first: without
 * it Type, Older and Backspace do nothing.
 */
#include "ui/history_search.hpp"

#include "common/utf8.hpp"

namespace ui {

void HistorySearch::Start(const History& history, std::string draft, std::size_t cursor) {
  history_ = &history;
  draft_ = std::move(draft);
  draftCursor_ = cursor;
  query_.clear();
  steps_.assign(1, Step{});
}

void HistorySearch::Type(std::string_view text) {
  if (!Active()) return;
  // A character at a time, so that Backspace takes back one.
  while (!text.empty()) {
    const std::size_t size = common::DecodeUtf8(text).size;
    typeOne(text.substr(0, size));
    text.remove_prefix(size);
  }
}

void HistorySearch::typeOne(std::string_view character) {
  query_ += character;
  const Step& now = steps_.back();
  if (!now.found) {
    // Not found with less, not found with more.
    push(now.entry, false);
    return;
  }
  // Size() - 1 below would wrap around on an empty history.
  if (history_->Size() == 0) {
    push(std::nullopt, false);
    return;
  }
  // Narrowing may keep the message shown.
  const auto entry = find(now.entry.value_or(history_->Size() - 1), {});
  // A miss keeps the shown entry but marks the step not found, which stops further searching until
  // Backspace.
  push(entry ? entry : now.entry, entry.has_value());
}

void HistorySearch::Older() {
  if (!Active()) return;
  if (query_.empty()) {
    Type(lastQuery_);
    return;
  }
  const Step& now = steps_.back();
  if (!now.found || !now.entry) return;
  // Entry 0 has nothing older, and 0 - 1 would wrap.
  const std::optional<std::size_t> entry =
      *now.entry == 0 ? std::nullopt : find(*now.entry - 1, history_->Entry(*now.entry));
  if (entry) {
    push(entry, true);
  } else {
    push(now.entry, false);
  }
}

void HistorySearch::Backspace() {
  if (!Active() || query_.empty()) return;
  // Back over the character's own step and the Older steps after it.
  while (steps_.size() > 1 && steps_.back().queryBytes == query_.size()) steps_.pop_back();
  // With "ab" typed and two older matches visited, the lengths are 0, 1, 2, 2, 2: three steps go
  // and 1 byte stays.
  query_.resize(steps_.back().queryBytes);
}

std::optional<std::size_t> HistorySearch::find(std::size_t from, std::string_view skip) const {
  // Testing before the decrement lets the unsigned index reach 0 without wrapping: from 2 it
  // visits 2, 1, 0.
  for (std::size_t i = from + 1; i-- > 0;) {
    const std::string& text = history_->Entry(i);
    if (text.find(query_) != std::string::npos && (skip.empty() || text != skip)) return i;
  }
  return std::nullopt;
}

void HistorySearch::push(std::optional<std::size_t> entry, bool found) {
  Step step{query_.size(), entry, 0, found};
  if (entry) {
    // An entry kept after a miss may lack the longer query; the cursor then goes to 0.
    const std::size_t at = history_->Entry(*entry).rfind(query_);
    step.at = at == std::string::npos ? 0 : at;
  }
  steps_.push_back(step);
}

std::string_view HistorySearch::Text() const {
  const Step& now = steps_.back();
  if (!Active() || !now.entry) return draft_;
  return history_->Entry(*now.entry);
}

std::size_t HistorySearch::Cursor() const {
  const Step& now = steps_.back();
  if (!Active() || !now.entry) return draftCursor_;
  return now.at;
}

std::string HistorySearch::Label() const {
  std::string label = Found() ? "search: " : "search (no match): ";
  label += query_;
  return label;
}

std::optional<std::size_t> HistorySearch::Accept() {
  // Read first, because Cancel resets the steps.
  const std::optional<std::size_t> entry = steps_.back().entry;
  Cancel();
  return entry;
}

void HistorySearch::Cancel() {
  if (!query_.empty()) lastQuery_ = query_;
  history_ = nullptr;
  query_.clear();
  steps_.assign(1, Step{});
}

}  // namespace ui
