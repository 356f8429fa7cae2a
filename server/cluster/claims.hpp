#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/cluster/bus.hpp"

// How aliases are claimed, released and kept in a bucket of keys with revisions, whatever
// holds the bucket. Each call waits for its answers: run on a worker, never the I/O thread.
namespace server::cluster {

class Store {
 public:
  enum class Found { kYes, kNo, kUnknown };
  using Entries = std::vector<std::pair<std::string, std::string>>;

  virtual ~Store() = default;
  // Writes `value` only where the key holds nothing (absent, deleted or expired).
  virtual bool Create(const std::string& key, std::string_view value, std::uint64_t& revision) = 0;
  // Writes only while `last` is the key's latest revision.
  virtual bool Update(const std::string& key, std::string_view value, std::uint64_t last,
                      std::uint64_t& revision) = 0;
  // Deletes only while `last` is the key's latest revision.
  virtual bool Delete(const std::string& key, std::uint64_t last) = 0;
  // kUnknown: the bucket did not answer.
  virtual Found Get(const std::string& key, std::string& value, std::uint64_t& revision) = 0;
  // The keys "<prefix>.*" that hold a value, as far as the bucket answers.
  virtual Entries List(const std::string& prefix) = 0;
};

// Claims `key` for `value`. Taken when another value holds it; failed when the bucket did not
// answer. With `snapshot_room`, also lists that room's claims unless the claim failed.
ClaimOutcome ClaimKey(Store& store, const std::string& key, const std::string& value,
                      const std::optional<std::string>& snapshot_room);

// Deletes a claim, but never one that another instance made since (after this one expired).
void ReleaseKey(Store& store, const Held& held);

// Rewrites each claim at its revision; an expired one is made again, one taken by another
// gets revision 0, one the bucket did not answer for keeps its revision.
void RefreshKeys(Store& store, std::vector<Held>& held);

}  // namespace server::cluster
