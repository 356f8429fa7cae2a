/*
 * Plays the terminal in memory. Show runs a frame through Diff against the last one shown, appends
 * the resulting bytes to a growing string and keeps the frame for the next comparison. Injected
 * keys, bytes and resizes go to the sink stored by Init and are dropped when there is none. One
 * mutex guards the state, and Show and Fini wake the threads waiting on it.
 */
#include "tui/sim_screen.hpp"

#include "tui/writer.hpp"

namespace tui {

SimScreen::SimScreen(Size size, Capabilities caps)
    : size_(size), caps_(std::move(caps)), parser_(caps_.keys) {}

common::Result<void> SimScreen::Init(EventSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  active_ = true;
  sync_ = true;
  output_ += caps_.enterCa;
  return {};
}

void SimScreen::Fini() {
  std::lock_guard lock(mu_);
  // Makes a second call harmless: the restore bytes go out once per Init.
  if (!active_) return;
  active_ = false;
  sink_ = nullptr;
  output_ +=
      caps_.sgr0 + caps_.Format(caps_.csr, 0, size_.height - 1) + caps_.showCursor + caps_.exitCa;
  changed_.notify_all();
}

Size SimScreen::GetSize() const {
  std::lock_guard lock(mu_);
  return size_;
}

common::Result<void> SimScreen::Show(const Frame& frame) {
  std::lock_guard lock(mu_);
  // The error is used up by one call. Returning here leaves the shown frame, the count and a
  // pending repaint as they were, so the next Show still honours an earlier Sync.
  if (failNext_) {
    common::Error e = std::move(*failNext_);
    failNext_.reset();
    return std::unexpected(std::move(e));
  }
  // Null asks Diff for a full repaint: after Init or Sync, or when no frame has been shown yet.
  const Frame* prev = sync_ || !shown_ ? nullptr : &*shown_;
  output_ += Diff(prev, frame, caps_);
  shown_ = frame;
  sync_ = false;
  ++shows_;
  changed_.notify_all();
  return {};
}

void SimScreen::Sync() {
  std::lock_guard lock(mu_);
  sync_ = true;
}

void SimScreen::Bell() {
  std::lock_guard lock(mu_);
  ++bells_;
  output_ += caps_.bel;
}

void SimScreen::InjectKey(KeyEvent key) {
  // The sink may block on a full queue, so it is copied under the lock and called after release.
  // Calling it with the lock held could deadlock with a receiver that needs Show or GetSize to get
  // on.
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink(key);
}

void SimScreen::InjectBytes(std::string_view bytes) {
  std::vector<Event> events;
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    const auto now = InputParser::Clock::now();
    auto collect = [&](const KeyEvent& k) { events.emplace_back(k); };
    auto focus = [&](bool focused) { events.emplace_back(FocusEvent{focused}); };
    parser_.Feed(bytes, now, collect, focus);
    // Passes a time one whole escape time-out ahead, so a trailing ESC is resolved without
    // sleeping.
    parser_.Timeout(now + InputParser::kEscapeTimeout, collect, focus);
    sink = sink_;
  }
  if (!sink) return;
  for (Event& e : events) sink(std::move(e));
}

void SimScreen::SetTitle(std::string_view title) {
  std::lock_guard lock(mu_);
  titles_.emplace_back(title);
}

std::vector<std::string> SimScreen::Titles() const {
  std::lock_guard lock(mu_);
  return titles_;
}

void SimScreen::Resize(Size size) {
  EventSink sink;
  {
    std::lock_guard lock(mu_);
    size_ = size;
    sink = sink_;
  }
  if (sink) sink(ResizeEvent{size});
}

void SimScreen::FailNextShow(common::Error error) {
  std::lock_guard lock(mu_);
  failNext_ = std::move(error);
}

Frame SimScreen::Contents() const {
  std::lock_guard lock(mu_);
  return shown_ ? shown_->Snapshot() : Frame(size_);
}

std::string SimScreen::RowText(int y) const {
  std::lock_guard lock(mu_);
  return shown_ ? shown_->RowText(y) : std::string();
}

std::string SimScreen::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void SimScreen::ClearOutput() {
  std::lock_guard lock(mu_);
  output_.clear();
}

int SimScreen::Bells() const {
  std::lock_guard lock(mu_);
  return bells_;
}

int SimScreen::ShowCount() const {
  std::lock_guard lock(mu_);
  return shows_;
}

bool SimScreen::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool SimScreen::WaitForShows(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return shows_ >= count; });
}

bool SimScreen::WaitFor(const std::function<bool(const Frame&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with the mutex held, so it must not call this screen's own methods. It is
  // also tried before the first wait, so a frame already shown can satisfy it.
  return changed_.wait_for(lock, timeout, [&] { return shown_ && pred(*shown_); });
}

}  // namespace tui
