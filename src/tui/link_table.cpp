/*
 * Keeps link targets in one mutex-guarded list and hands out 1-based positions as ids, which
 * leaves 0 free to mean no link.
 */
#include "tui/link_table.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace tui {
namespace {

constexpr std::size_t kMaxTarget = 2048;

struct Table {
  std::mutex mu;
  std::deque<std::string> targets;  // id - 1; a deque keeps each string where it is
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

bool IsLinkTarget(std::string_view target) {
  return !target.empty() && target.size() <= kMaxTarget &&
         std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::uint32_t AddLink(std::string_view target) {
  if (!IsLinkTarget(target)) return 0;
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (t.targets.size() >= kMaxLinkId) return 0;
  t.targets.emplace_back(target);
  // The size after the append is the id: the first target gets 1 and sits at index 0. Equal
  // targets are not merged, so each call uses up an id.
  return static_cast<std::uint32_t>(t.targets.size());
}

std::string_view LinkTarget(std::uint32_t id) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (id == 0 || id > t.targets.size()) return {};
  return t.targets[id - 1];
}

}  // namespace tui
