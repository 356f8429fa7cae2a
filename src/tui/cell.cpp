#include "tui/cell.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tui {
namespace {

// Long clusters (emoji ZWJ sequences, stacks of combining marks) are rare; they are kept once
// per distinct text for the life of the process so that cells stay plain data.
struct LongClusters {
  std::mutex mu;
  std::deque<std::string> texts;
  std::unordered_map<std::string_view, std::uint32_t> ids;

  std::uint32_t Intern(std::string_view text) {
    std::lock_guard lock(mu);
    if (auto it = ids.find(text); it != ids.end()) return it->second;
    texts.emplace_back(text);
    const auto id = static_cast<std::uint32_t>(texts.size() - 1);
    ids.emplace(texts.back(), id);
    return id;
  }
  std::string_view Get(std::uint32_t id) {
    std::lock_guard lock(mu);
    return texts[id];
  }
};

LongClusters& longClusters() {
  static LongClusters table;
  return table;
}

}  // namespace

std::string_view Cell::Text() const {
  if (size_ != kLong) return {bytes_, size_};
  std::uint32_t id;
  std::memcpy(&id, bytes_, sizeof id);
  return longClusters().Get(id);
}

void Cell::Set(std::string_view text, int width, Style style) {
  style_ = style;
  width_ = static_cast<std::uint8_t>(width);
  std::memset(bytes_, 0, sizeof bytes_);
  if (text.size() <= kInline) {
    size_ = static_cast<std::uint8_t>(text.size());
    std::memcpy(bytes_, text.data(), text.size());
    return;
  }
  size_ = kLong;
  const std::uint32_t id = longClusters().Intern(text);
  std::memcpy(bytes_, &id, sizeof id);
}

}  // namespace tui
