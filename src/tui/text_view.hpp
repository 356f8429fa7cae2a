#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/box.hpp"

namespace tui {

// A scrolling view of text with unlimited history, markup (see markup.hpp) and word wrapping.
// Appending costs O(appended text); drawing costs O(visible rows), whatever the history.
// Write, Clear and Text may be called from any thread; the rest on the loop's thread.
class TextView : public Box {
 public:
  explicit TextView(const Theme& theme = {});
  ~TextView() override;

  void SetMarkup(bool on);
  void SetWrap(bool on);      // wrap long lines (default on)
  void SetWordWrap(bool on);  // at word boundaries where possible (default on)

  // Appends text; "\n" ends a line. Thread-safe. A `notable` write counts in Unread::notable,
  // and its first line is one that JumpToNotable goes to.
  void Write(std::string_view text, bool notable = false);
  // Bytes [from, to) of a written text show as a hyperlink to `target` (see link_table.hpp).
  struct Link {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string_view target;
  };
  // Write, with links in the text: ordered, apart, each within a line. A link whose target is
  // not valid is left out.
  void Write(std::string_view text, bool notable, std::span<const Link> links);
  // Drops all text. Thread-safe.
  void Clear();
  // The whole text as written. Thread-safe; O(history).
  std::string Text() const;
  // Number of lines (a text ending in "\n" has an empty last line that is not counted).
  std::size_t LineCount() const;

  // While following, each drawing shows the last rows of the text. Following again forgets
  // what was unread, and the rule row with it.
  void SetFollow(bool on);
  bool Following() const;

  // Writes made while not following that end below the visible rows, and are still unseen: a
  // write is seen once a drawing has shown its last row.
  struct Unread {
    std::size_t writes = 0;
    std::size_t notable = 0;
    friend bool operator==(const Unread&, const Unread&) = default;
  };
  Unread Unseen() const;
  // Turns the unread count on: each drawing with unread writes asks `label` for the text it
  // shows right-aligned on the bottom border (empty: none), and the first unread write is
  // preceded by a rule row until following is on again or the next unread write after all were
  // seen. `label` runs while drawing and must not call back into the view. Null turns it off.
  void SetUnreadLabel(std::function<std::string(const Unread&)> label);
  // The line the rule row precedes, if any.
  std::optional<std::size_t> RuleLine() const;
  // While away (the user is not looking: the terminal lost the focus), every write counts as
  // unread, also while following, and no drawing sees it; back again, a drawing that shows a
  // write sees it. Needs the unread count on.
  void SetAway(bool away);
  // Moves the top row to the first row of text of the nearest notable write's first line before
  // the top row (forward: after it), not past the last full page; forward past the last one, to
  // the last full page. Following goes off, as with Page Up. False, and nothing changes, when
  // the top would not move: no notable line that way, or nothing drawn yet.
  bool JumpToNotable(bool forward);
  // Page Up: following off, top line up by one page (the inner height at the last drawing),
  // not above the first line. Page Down: top line down by one page, not past the last full
  // page; following stays as it is. Other keys are not used.
  bool HandleKey(const KeyEvent& key) override;
  // Inner height at the last drawing.
  int InnerHeight() const;
  // The first shown row: index of its line and wrapped row within that line.
  std::pair<std::size_t, int> TopRow() const;

  void Draw(Frame& frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tui
