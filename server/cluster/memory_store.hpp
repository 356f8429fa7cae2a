#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/cluster/claims.hpp"

namespace server::cluster {

// A bucket in memory with the rules of NATS's key-value store as the claims use them: one
// revision counter for all keys, delete markers, and entries that expire `ttl` after their
// last write, by a clock the owner moves. For tests.
class MemoryStore final : public Store {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryStore(Clock::duration ttl) : ttl_(ttl) {}

  void SetNow(Clock::time_point now) { now_ = now; }
  // While false, every call fails as a bucket out of reach does.
  bool answering = true;
  // Called at the start of every call with its name ("create", "update", "delete", "get",
  // "list"): lets a test slip another instance's move in between two calls of a rule.
  std::function<void(std::string_view call)> meddle;

  bool Create(const std::string& key, std::string_view value, std::uint64_t& revision) override;
  bool Update(const std::string& key, std::string_view value, std::uint64_t last,
              std::uint64_t& revision) override;
  bool Delete(const std::string& key, std::uint64_t last) override;
  Found Get(const std::string& key, std::string& value, std::uint64_t& revision) override;
  Entries List(const std::string& prefix) override;

 private:
  struct Entry {
    std::string value;
    std::uint64_t revision = 0;
    bool deleted = false;
    Clock::time_point written;
  };
  bool enter(std::string_view call);
  // The key's latest entry (a value or a delete marker) unless it expired.
  Entry* latest(const std::string& key);
  std::uint64_t write(const std::string& key, std::string_view value, bool deleted);

  Clock::duration ttl_;
  Clock::time_point now_{};
  std::uint64_t last_revision_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace server::cluster
