/*
 * Keeps entries in an ordered map and checks each request against the key's unexpired entry before
 * answering or writing. Public calls pass through enter() first, which may run a hook that changes
 * the entries, so nothing is looked up before it. Deleting writes a marker with a new revision
 * instead of removing the entry; only expiry removes one, when its key is looked up.
 */
#include "server/cluster/memory_store.hpp"

namespace server::cluster {

bool MemoryStore::enter(std::string_view call) {
  if (meddle) meddle(call);
  return answering;
}

MemoryStore::Entry* MemoryStore::latest(const std::string& key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // The ttl itself is already too old: with a ttl of 30 s, an entry written at 100 s is found at
  // 129 s and erased at 130 s.
  if (now_ - it->second.written >= ttl_) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::uint64_t MemoryStore::write(const std::string& key, std::string_view value, bool deleted) {
  Entry& e = entries_[key];
  e.value = deleted ? std::string() : std::string(value);
  e.revision = ++last_revision_;
  e.deleted = deleted;
  e.written = now_;
  return e.revision;
}

bool MemoryStore::Create(const std::string& key, std::string_view value, std::uint64_t& revision) {
  if (!enter("create")) return false;
  const Entry* e = latest(key);
  if (e != nullptr && !e->deleted) return false;
  revision = write(key, value, false);
  return true;
}

bool MemoryStore::Update(const std::string& key, std::string_view value, std::uint64_t last,
                         std::uint64_t& revision) {
  if (!enter("update")) return false;
  const Entry* e = latest(key);
  // A delete marker is not refused here: an update that names the marker's revision brings the key
  // back.
  if (e == nullptr || e->revision != last) return false;
  revision = write(key, value, false);
  return true;
}

bool MemoryStore::Delete(const std::string& key, std::uint64_t last) {
  if (!enter("delete")) return false;
  const Entry* e = latest(key);
  if (e == nullptr || e->revision != last) return false;
  write(key, {}, true);
  return true;
}

Store::Found MemoryStore::Get(const std::string& key, std::string& value, std::uint64_t& revision) {
  if (!enter("get")) return Found::kUnknown;
  const Entry* e = latest(key);
  if (e == nullptr || e->deleted) return Found::kNo;
  value = e->value;
  revision = e->revision;
  return Found::kYes;
}

Store::Entries MemoryStore::List(const std::string& prefix) {
  Entries out;
  if (!enter("list")) return out;
  const std::string start = prefix + ".";
  for (auto it = entries_.lower_bound(start); it != entries_.end();) {
    if (!it->first.starts_with(start)) break;
    const std::string key = it->first;
    // Step on before latest(), which may erase this entry and invalidate an iterator still on it.
    ++it;
    // Only one token after the prefix, as the subject wildcard "*" matches.
    if (key.find('.', start.size()) != std::string::npos) continue;
    const Entry* e = latest(key);
    if (e != nullptr && !e->deleted) out.emplace_back(key, e->value);
  }
  return out;
}

}  // namespace server::cluster
