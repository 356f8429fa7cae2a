#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

// The messages sent in this run, for Up and Down in the input box. Browsing starts at the
// draft, the text being written; stepping away from an entry keeps the text as it was left
// (the draft, or a recalled message being changed) until the next message is sent, so that
// nothing typed is lost on the way. Recalled entries themselves never change.
class History {
 public:
  static constexpr std::size_t kLimit = 1000;

  // A message was sent (or the box cleared): browsing ends. Blank texts and a repeat of the
  // newest entry are not recorded; beyond kLimit the oldest entry goes.
  void Add(std::string_view text);

  // The text to show instead of `shown` one entry back, or forward towards the draft;
  // nothing when there is no such entry (browsing then stays where it is).
  std::optional<std::string> Older(std::string_view shown);
  std::optional<std::string> Newer(std::string_view shown);

  std::size_t Size() const { return entries_.size(); }
  // The entry at `index`, 0 being the oldest.
  const std::string& Entry(std::size_t index) const { return entries_[index]; }
  // Browsing goes straight to entry `index` (found by a search, say), keeping `shown` as the
  // text left where it stood, as Older and Newer do.
  void Recall(std::size_t index, std::string_view shown);

 private:
  std::optional<std::string> moveTo(std::size_t to, std::string_view shown);

  std::deque<std::string> entries_;
  std::size_t at_ = 0;                       // the entry shown; entries_.size() is the draft
  std::map<std::size_t, std::string> left_;  // texts as they were left, by position
};

}  // namespace ui
