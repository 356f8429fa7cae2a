/*
 * Interns an oversized cluster and keeps its id; the three-byte fallback fits inline, which ends
 * the recursion.
 */
#include "tui/cell.hpp"

namespace tui {

void Cell::setLong(std::string_view text, ClusterTable* clusters) {
  if (clusters == nullptr) {
    Set("\uFFFD", width_, style_);
    return;
  }
  size_ = kLong;
  const std::uint32_t id = clusters->Intern(text);
  std::memcpy(bytes_, &id, sizeof id);
}

}  // namespace tui
