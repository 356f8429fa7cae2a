#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/history.hpp"

namespace ui {

// Searching the sent messages backwards as the text is typed, as readline's Ctrl+R does. The
// query is found anywhere in a message, case counting; the newest message that holds it is
// shown, with the cursor at the start of its last occurrence. Typing narrows the search from
// the message shown, Backspace widens it back to where it was before the last character, and
// Older goes on to the next older message holding the query (one with the same text as the
// shown one is skipped). Before anything is found the draft, the text being written when the
// search started, is shown; when nothing (more) is found the last match stays. Loop thread
// only; the history must not change while searching.
class HistorySearch {
 public:
  void Start(const History& history, std::string draft, std::size_t cursor);
  bool Active() const { return history_ != nullptr; }

  // The query grows by `text`.
  void Type(std::string_view text);
  // The query loses its last character, and the search is back where it was before it.
  void Backspace();
  // The next older match. With an empty query, the query of the last search is typed again.
  void Older();

  const std::string& Query() const { return query_; }
  // False while the query is found nowhere (from the shown message back).
  bool Found() const { return steps_.back().found; }
  // What the box shows, and where its cursor goes.
  std::string_view Text() const;
  std::size_t Cursor() const;
  // "search: QUERY", or "search (no match): QUERY" (raw text).
  std::string Label() const;

  // Ends the search keeping what is shown: the index of the message, nothing for the draft.
  std::optional<std::size_t> Accept();
  // Ends the search giving back the draft as it was: Text() and Cursor() then tell it.
  void Cancel();
  // The text being written when the search started, until the next search.
  const std::string& Draft() const { return draft_; }

 private:
  struct Step {
    std::size_t queryBytes = 0;        // the query's length after this step
    std::optional<std::size_t> entry;  // the message shown; none: the draft
    std::size_t at = 0;                // the cursor in it
    bool found = true;
  };
  void typeOne(std::string_view character);
  // The newest message from `from` back (inclusive) that holds the query and is not `skip`.
  std::optional<std::size_t> find(std::size_t from, std::string_view skip) const;
  void push(std::optional<std::size_t> entry, bool found);

  const History* history_ = nullptr;
  std::string draft_;
  std::size_t draftCursor_ = 0;
  std::string query_;
  std::string lastQuery_;  // of the search before, for Ctrl+R on an empty query
  std::vector<Step> steps_{Step{}};
};

}  // namespace ui
