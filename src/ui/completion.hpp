#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Tab completion of the aliases seen in this run: "@" and a prefix anywhere in the text, or a
// prefix at the very start of the text, which then gets ": " after the alias. Case is ignored
// in the prefix; the alias goes in as it was seen. Repeated Tabs cycle through the candidates,
// most recent speaker first. Loop thread only.
class Completion {
 public:
  // `own` is the user's alias, never offered.
  explicit Completion(std::string_view own);

  // An alias seen in a received line; it becomes the most recent. An alias that cannot go into
  // the input box as it is (empty, not UTF-8, control characters, overlong) or that the server
  // would refuse (ending in ":") is ignored: it is the server's text, not the user's.
  void Saw(std::string_view alias);
  // The aliases offered, most recent first.
  const std::vector<std::string>& Aliases() const { return aliases_; }

  // Replace the bytes [from, to) of the text with `text`; the cursor goes after it.
  struct Edit {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string text;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  // Tab with the cursor at byte `cursor` of `text`: the edit that completes there, or the next
  // candidate when the last Tab completed there; nothing when there is nothing to complete.
  // `back` steps to the previous candidate instead (Shift+Tab), only while cycling.
  std::optional<Edit> Tab(std::string_view text, std::size_t cursor, bool back = false);
  // Any other key: the next Tab starts afresh.
  void Reset() { cycle_.reset(); }

  // Most aliases kept; the least recent are forgotten first.
  static constexpr std::size_t kMaxAliases = 1000;
  // Longest alias kept, in bytes.
  static constexpr std::size_t kMaxAliasBytes = 256;

 private:
  struct Cycle {
    std::vector<std::string> candidates;
    std::size_t index = 0;
    std::size_t from = 0;  // where the completion starts
    std::string suffix;    // ": " at the start of the text
    std::size_t size = 0;  // text size and cursor after the last completion
    std::size_t cursor = 0;
  };

  std::string own_;
  std::vector<std::string> aliases_;
  std::optional<Cycle> cycle_;
};

}  // namespace ui
