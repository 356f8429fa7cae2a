/*
 * Runs a real UI on a simulated screen so that tests can act like a user and read the result. The
 * loop has its own thread, and each input call notes the screen's draw count, injects the input
 * and waits for the count to grow, so a frame read afterwards includes its effect. Sent texts and
 * the hold flags are shared between the threads under mu_, and the frame helpers turn cells back
 * into text.
 */
#include "window.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace ui::testing {

Window::Window(tui::Size size, std::string room, std::string alias)
    : sim_(std::make_shared<tui::SimScreen>(size)) {
  Options options;
  options.screen = [sim = sim_]() -> common::Result<std::shared_ptr<tui::Screen>> { return sim; };
  options.clock = [] { return kNineOFive; };
  ui_ = UI::New(
      room, alias,
      [this](const std::string& text) {
        // A held send blocks here and so stalls the loop. The wait gives up mu_, which lets the
        // test call Sent and ReleaseSends meanwhile.
        std::unique_lock lock(mu_);
        sent_.push_back(text);
        held_ = hold_;
        sendCv_.notify_all();
        sendCv_.wait(lock, [&] { return !hold_; });
        held_ = false;
      },
      std::move(options));
}

// A joinable std::thread must not be destroyed, and the loop uses the members, so it ends first.
// Held sends must be released before this, or the join waits forever.
Window::~Window() {
  if (loop_.joinable()) {
    ui_->Stop();
    loop_.join();
  }
}

void Window::Start() {
  // Read before the thread starts, or a fast first drawing would already be counted and the wait
  // would miss it.
  const int shows = sim_->ShowCount();
  loop_ = std::thread([this] {
    result_ = ui_->Run();
    ended_ = true;
  });
  waitShows(shows);
}

common::Result<void> Window::Join() {
  if (loop_.joinable()) loop_.join();
  return result_.value_or(common::Fail("Run was never called"));
}

// Also returns once Run has ended, since a key that closes the window may bring no further
// drawing.
void Window::waitShows(int after) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim_->ShowCount() <= after && !ended_) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no redraw";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void Window::Key(tui::KeyEvent key) {
  const int shows = sim_->ShowCount();
  sim_->InjectKey(key);
  waitShows(shows);
}

void Window::Type(std::string_view text) {
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    Key(tui::KeyEvent::Char(d.cp));
    text.remove_prefix(d.size);
  }
}

void Window::Resize(tui::Size size) {
  const int shows = sim_->ShowCount();
  sim_->Resize(size);
  waitShows(shows);
}

bool Window::WaitEnded(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Window::HoldSends() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void Window::ReleaseSends() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  // Both the held callback and WaitHeld wait on this one condition variable, so all are woken and
  // each checks its own flag.
  sendCv_.notify_all();
}

bool Window::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return sendCv_.wait_for(lock, timeout, [&] { return held_; });
}

std::vector<std::string> Window::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

std::string Window::Inner(const tui::Frame& f, int y) const {
  std::string text;
  for (int x = 1; x < f.Width() - 1; ++x) text += f.TextAt(x, y);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int Window::InputTop(const tui::Frame& f) const {
  // Searched from the bottom up so that a corner higher on the screen is not taken for the box.
  for (int y = f.Height() - 1; y >= 0; --y) {
    if (f.TextAt(0, y) == "\u2554") return y;
  }
  return -1;
}

std::vector<std::string> Window::PaneRows(const tui::Frame& f) const {
  std::vector<std::string> rows;
  const int bottom = InputTop(f) - 1;  // the pane's bottom border
  // Row 0 is the pane's top border: with the input box at row 21, rows 1 to 19 are returned.
  for (int y = 1; y < bottom; ++y) rows.push_back(Inner(f, y));
  return rows;
}

int Window::Column(const tui::Frame& f, int y, std::string_view needle) {
  // Column of each byte offset in the row's text, counting wide cells as two.
  std::string text;
  std::vector<int> columns;
  for (int x = 0; x < f.Width(); ++x) {
    const auto cell = f.TextAt(x, y);
    // A cell's text may be several bytes long, and find gives a byte offset. A three-byte border
    // in column 0 adds 0, 0, 0, so offset 3 maps to column 1.
    for (std::size_t i = 0; i < cell.size(); ++i) columns.push_back(x);
    text += cell;
  }
  const auto at = text.find(needle);
  return at == std::string::npos ? -1 : columns[at];
}

int Window::Row(const tui::Frame& f, std::string_view needle) {
  for (int y = 0; y < f.Height(); ++y) {
    if (Column(f, y, needle) >= 0) return y;
  }
  return -1;
}

}  // namespace ui::testing
