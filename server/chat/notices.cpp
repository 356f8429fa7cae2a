/*
 * Builds the server's own lines as plain strings from aliases and counts, keeping no state between
 * calls; callers choose which names to pass.
 */
#include "server/chat/notices.hpp"

#include "server/config/limits.hpp"

namespace server::chat {

std::string JoinedNotice(std::string_view alias) {
  std::string text(alias);
  text += " joined";
  return text;
}

std::string LeftNotice(std::string_view alias) {
  std::string text(alias);
  text += " left";
  return text;
}

std::string CoalescedNotice(std::span<const std::string_view> named, std::size_t total,
                            std::string_view verb) {
  std::string text;
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Two names of a total of two give "ann and bob"; three names of 50 keep their commas, since
    // the tail below supplies the "and", here with 47 others.
    if (i > 0) text += (i + 1 == named.size() && total == named.size()) ? " and " : ", ";
    text += named[i];
  }
  if (total > named.size()) {
    const std::size_t rest = total - named.size();
    text += " and " + std::to_string(rest) + (rest == 1 ? " other" : " others");
  }
  text += ' ';
  text += verb;
  return text;
}

std::string Welcome(std::string_view alias, std::span<const std::string_view> listed,
                    std::size_t total) {
  std::string text = "you joined as ";
  text += alias;
  if (total == 0) return text + "; nobody else is here yet";
  text += "; also here \u2014 ";
  for (std::size_t i = 0; i < listed.size() && i < limits::kListedNames; ++i) {
    if (i > 0) text += ", ";
    text += listed[i];
  }
  // Counted from the limit, not from the names written, so `listed` must hold kListedNames names
  // whenever `total` is above it for the sum to hold.
  if (total > limits::kListedNames)
    text += " and " + std::to_string(total - limits::kListedNames) + " more";
  return text;
}

}  // namespace server::chat
