#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tui {

class Cell;

// Grapheme clusters too long to sit in a Cell (emoji sequences, stacks of combining marks), by
// id. A frame owns one, shared with its copies; once a frame is shown, what it does not use is
// dropped and the ids go out again, so the table holds about a screen's worth however many
// distinct clusters a peer sends. Thread-safe: a screen may read the shown frame while the
// next one is drawn.
class ClusterTable {
 public:
  ClusterTable() = default;
  // The same ids for the same texts, from then on independent.
  ClusterTable(const ClusterTable& other);
  ClusterTable& operator=(const ClusterTable&) = delete;

  std::uint32_t Intern(std::string_view text);
  // Valid until the id is dropped; empty for an id not in use.
  std::string_view Get(std::uint32_t id) const;

  // Drops every cluster that none of `cells` uses.
  void KeepOnly(const Cell* cells, std::size_t count);

  // Clusters held. Without a lock: frames ask it for every row they compare.
  std::size_t Size() const { return size_.load(std::memory_order_acquire); }
  // Changes whenever KeepOnly drops a cluster: a cell kept aside since the last value may name
  // a cluster that is gone, or another one.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> texts_;  // by id; a deque, so that the texts stay where they are
  std::vector<bool> used_;         // by id
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::vector<bool> marks_;
};

}  // namespace tui
