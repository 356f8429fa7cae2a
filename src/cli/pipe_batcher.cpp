#include "cli/pipe_batcher.hpp"

#include <utility>

#include "common/unicode_space.hpp"

namespace cli {

Batcher::Batcher(Send send, Now now) : send_(std::move(send)), now_(std::move(now)) {
  text_.reserve(kLimit + 1);
}

namespace {

bool isBlank(std::string_view line) {
  // Most lines start with a visible ASCII character: no need to decode them.
  if (!line.empty() && line[0] > ' ' && line[0] < 0x7F) return false;
  return common::IsBlank(line);
}

}  // namespace

void Batcher::Take(std::string_view line, bool terminated) {
  if (isBlank(line)) return;
  // The message would be count() - 1 + 1 + line.size() bytes long.
  if (count() > 0 && count() + line.size() > kLimit) SendHeld();
  if (count() == 0) opened_ = now_();
  if (terminated && run_size_ > 0 && run_ + run_size_ == line.data()) {
    run_size_ += line.size() + 1;
    return;
  }
  Flush();
  if (terminated) {
    run_ = line.data();
    run_size_ = line.size() + 1;
  } else {
    text_.append(line);
    text_ += '\n';
  }
}

void Batcher::Flush() {
  if (run_size_ > 0) text_.append(run_, run_size_);
  run_ = nullptr;
  run_size_ = 0;
}

std::optional<Batcher::Clock::time_point> Batcher::Deadline() const {
  if (count() == 0) return std::nullopt;
  return opened_ + kWindow;
}

void Batcher::SendHeld() {
  Flush();
  if (text_.empty()) return;
  text_.pop_back();  // the line feed after the last line
  send_(text_);
  text_.clear();
  // A long line may have grown the buffer far beyond a batch: do not keep that memory.
  if (text_.capacity() > 2 * kLimit) std::string().swap(text_);
  text_.reserve(kLimit + 1);
}

}  // namespace cli
