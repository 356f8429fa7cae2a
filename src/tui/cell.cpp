#include "tui/cell.hpp"

namespace tui {

void Cell::Set(std::string_view text, int width, Style style, ClusterTable* clusters) {
  style_ = style;
  width_ = static_cast<std::uint8_t>(width);
  std::memset(bytes_, 0, sizeof bytes_);
  if (text.size() > kInline && clusters == nullptr) text = "\uFFFD";
  if (text.size() <= kInline) {
    size_ = static_cast<std::uint8_t>(text.size());
    std::memcpy(bytes_, text.data(), text.size());
    return;
  }
  size_ = kLong;
  const std::uint32_t id = clusters->Intern(text);
  std::memcpy(bytes_, &id, sizeof id);
}

}  // namespace tui
