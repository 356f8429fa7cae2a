#include "cli/pipe_batcher.hpp"

#include <utility>

#include "common/unicode_space.hpp"

namespace cli {

Batcher::Batcher(Send send, Now now) : send_(std::move(send)), now_(std::move(now)) {
  text_.reserve(kLimit);
}

namespace {

bool isBlank(std::string_view line) {
  // Most lines start with a visible ASCII character: no need to decode them.
  if (!line.empty() && line[0] > ' ' && line[0] < 0x7F) return false;
  return common::IsBlank(line);
}

}  // namespace

void Batcher::Take(std::string_view line) {
  if (isBlank(line)) return;
  if (!text_.empty() && text_.size() + 1 + line.size() > kLimit) SendHeld();
  if (text_.empty()) {
    opened_ = now_();
  } else {
    text_ += '\n';
  }
  text_.append(line);
}

std::optional<Batcher::Clock::time_point> Batcher::Deadline() const {
  if (text_.empty()) return std::nullopt;
  return opened_ + kWindow;
}

void Batcher::SendHeld() {
  if (text_.empty()) return;
  send_(text_);
  text_.clear();
  // A long line may have grown the buffer far beyond a batch: do not keep that memory.
  if (text_.capacity() > 2 * kLimit) std::string().swap(text_);
  text_.reserve(kLimit);
}

}  // namespace cli
