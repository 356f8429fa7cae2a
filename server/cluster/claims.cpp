#include "server/cluster/claims.hpp"

namespace server::cluster {

ClaimOutcome ClaimKey(Store& store, const std::string& key, const std::string& value,
                      const std::optional<std::string>& snapshot_room) {
  ClaimOutcome out;
  if (store.Create(key, value, out.revision)) {
    out.result = ClaimResult::kClaimed;
  } else {
    // Either somebody holds it or the bucket did not answer: ask which.
    std::string current;
    std::uint64_t revision = 0;
    out.result = store.Get(key, current, revision) == Store::Found::kYes ? ClaimResult::kTaken
                                                                         : ClaimResult::kFailed;
  }
  if (snapshot_room && out.result != ClaimResult::kFailed) out.room = store.List(*snapshot_room);
  return out;
}

void ReleaseKey(Store& store, const Held& held) {
  if (store.Delete(held.key, held.revision)) return;
  // The key moved on: a refresh of ours went through after this claim was read, or the claim
  // expired and another instance took the alias. Only the first is ours to delete, and only
  // at the revision just read, so that a claim made meanwhile survives.
  std::string value;
  std::uint64_t revision = 0;
  if (store.Get(held.key, value, revision) == Store::Found::kYes && value == held.value)
    store.Delete(held.key, revision);
}

void RefreshKeys(Store& store, std::vector<Held>& held) {
  for (Held& h : held) {
    std::uint64_t revision = 0;
    if (store.Update(h.key, h.value, h.revision, revision)) {
      h.revision = revision;
      continue;
    }
    // Expired meanwhile (a long cut-off, or a restarted NATS that lost it): take it again.
    if (store.Create(h.key, h.value, revision)) {
      h.revision = revision;
      continue;
    }
    std::string value;
    switch (store.Get(h.key, value, revision)) {
      case Store::Found::kYes:
        // Ours after all (an earlier update went through late), or lost to another.
        h.revision = value == h.value ? revision : 0;
        break;
      case Store::Found::kNo:
      case Store::Found::kUnknown:
        break;  // no answer that settles it: try again next time
    }
  }
}

}  // namespace server::cluster
