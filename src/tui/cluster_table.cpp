/*
 * Gives long clusters small ids and takes the ids back in KeepOnly, which puts them on a free list
 * for Intern to hand out again. The keys of ids_ are views into texts_, so a text must stay
 * unchanged while its entry is in the map.
 */
#include "tui/cluster_table.hpp"

#include "tui/cell.hpp"

namespace tui {

// Rebuilds ids_ instead of copying it, since its keys must view this table's strings and not those
// of `other`.
ClusterTable::ClusterTable(const ClusterTable& other) {
  std::lock_guard lock(other.mu_);
  texts_ = other.texts_;
  used_ = other.used_;
  free_ = other.free_;
  generation_ = other.generation_.load();
  for (std::uint32_t id = 0; id < texts_.size(); ++id) {
    if (used_[id]) ids_.emplace(texts_[id], id);
  }
  size_ = ids_.size();
}

std::uint32_t ClusterTable::Intern(std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    texts_[id].assign(text);
    used_[id] = true;
  } else {
    id = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    used_.push_back(true);
  }
  // Keyed by the stored copy, as the caller's bytes may not outlive the call.
  ids_.emplace(texts_[id], id);
  size_ = ids_.size();
  return id;
}

std::string_view ClusterTable::Get(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  return id < texts_.size() ? std::string_view(texts_[id]) : std::string_view();
}

void ClusterTable::KeepOnly(const Cell* cells, std::size_t count) {
  if (Size() == 0) return;  // the common case: nothing long anywhere
  std::lock_guard lock(mu_);
  marks_.assign(texts_.size(), false);
  for (std::size_t i = 0; i < count; ++i) {
    if (cells[i].IsLong() && cells[i].ClusterId() < marks_.size()) {
      marks_[cells[i].ClusterId()] = true;
    }
  }
  bool dropped = false;
  for (std::uint32_t id = 0; id < texts_.size(); ++id) {
    if (!used_[id] || marks_[id]) continue;
    // The map entry goes first: its key views the string that the swap empties.
    ids_.erase(texts_[id]);
    std::string().swap(texts_[id]);
    used_[id] = false;
    free_.push_back(id);
    dropped = true;
  }
  size_ = ids_.size();
  if (dropped) ++generation_;
}

}  // namespace tui
