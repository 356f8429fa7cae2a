/*
 * One byte total covers the waiting frames, the single pong and the batch handed out by Take(),
 * which stays counted until Written() subtracts it.
 */
#include "server/conn/send_queue.hpp"

#include <utility>

namespace server::conn {

bool SendQueue::Push(wire::SharedFrame frame) {
  // With a limit of 100 and 60 bytes counted, a 40-byte frame fits and a 41-byte one is refused.
  if (bytes_ > 0 && bytes_ + frame->size() > limit_) return false;
  bytes_ += frame->size();
  waiting_.push_back(std::move(frame));
  return true;
}

void SendQueue::PushOwn(wire::SharedFrame frame) {
  bytes_ += frame->size();
  waiting_.push_back(std::move(frame));
}

void SendQueue::SetPong(wire::SharedFrame pong) {
  if (pong_ != nullptr) bytes_ -= pong_->size();
  bytes_ += pong->size();
  pong_ = std::move(pong);
}

void SendQueue::DropWaiting() {
  if (pong_ != nullptr) bytes_ -= pong_->size();
  pong_.reset();
  for (const auto& f : waiting_) bytes_ -= f->size();
  waiting_ = {};
}

std::vector<wire::SharedFrame> SendQueue::Take() {
  std::vector<wire::SharedFrame> out;
  if (pong_ == nullptr) {
    out = std::exchange(waiting_, {});
  } else {
    out.reserve(waiting_.size() + 1);
    out.push_back(std::move(pong_));
    pong_.reset();
    for (auto& f : waiting_) out.push_back(std::move(f));
    waiting_ = {};
  }
  // Adds rather than assigns, so one Written() settles every batch taken since the last.
  for (const auto& f : out) writing_bytes_ += f->size();
  return out;
}

void SendQueue::Written() {
  bytes_ -= writing_bytes_;
  writing_bytes_ = 0;
}

}  // namespace server::conn
