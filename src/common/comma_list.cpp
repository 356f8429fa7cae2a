/*
 * Cuts a list at its commas by shrinking a view from the front, copying only the items that are
 * kept.
 */
#include "common/comma_list.hpp"

namespace common {

std::vector<std::string> SplitCommaList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma the count is npos, so the item is the whole rest.
    auto item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace common
