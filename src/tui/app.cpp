#include "tui/app.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tui/app_key_queue.hpp"
#include "tui/terminal_screen.hpp"

namespace tui {
namespace {

// The longest a run of keys goes on without a drawing.
constexpr auto kKeysWithoutDrawing = std::chrono::milliseconds(50);

struct Update {
  std::function<void()> fn;
  std::shared_ptr<std::promise<bool>> done;  // set after the redraw; absent for QueueUpdate
};

}  // namespace

struct App::Impl {
  std::mutex mu;
  std::condition_variable work;   // the loop waits for events, updates or stop
  std::condition_variable space;  // producers wait for room
  KeyQueue keys;                  // typed and pasted keys, never waiting for room
  std::deque<Event> events;       // resizes and terminal failures
  std::deque<Update> updates;
  bool stopRequested = false;
  // Read between keys, so that a stop ends the loop also in the middle of a long paste.
  std::atomic<bool> stopNow{false};
  bool interrupted = false;
  std::function<void()> onInterrupt;
  std::function<void(bool)> onTerminalFocus;
  std::function<std::string()> title;
  std::optional<std::string> shownTitle;
  bool ended = false;
  std::thread::id loopThread;
  bool looping = false;  // the loop runs on loopThread

  std::shared_ptr<Screen> screen;
  std::shared_ptr<Widget> root;
  bool fullscreen = true;
  Widget* focus = nullptr;
  std::optional<common::Error> failure;
  Frame frame;
  Style fill;  // what no widget covers

  void SetFocus(Widget* w) {
    if (focus != nullptr) focus->SetFocused(false);
    focus = w;
    if (focus != nullptr) focus->SetFocused(true);
  }

  void Draw() {
    if (!screen || failure) return;
    const Size size = screen->GetSize();
    if (frame.GetSize() != size) {
      frame.Resize(size);
    }
    frame.Clear(fill);
    if (root) {
      if (fullscreen) root->SetRect(frame.Bounds());
      root->Draw(frame);
    }
    if (auto r = screen->Show(frame); !r) {
      failure = r.error();
      return;
    }
    // The screen compares the next frame with this one: long clusters it shows keep their ids.
    frame.DropUnusedClusters();
    if (title) {
      std::string now = title();
      if (now != shownTitle) {
        screen->SetTitle(now);
        shownTitle = std::move(now);
      }
    }
  }

  // Drops what is still queued: updates report that they did not run.
  void Drain() {
    std::deque<Update> left;
    {
      std::lock_guard lock(mu);
      ended = true;
      left.swap(updates);
      events.clear();
      keys.Clear();
    }
    space.notify_all();
    work.notify_all();
    for (Update& u : left) {
      if (u.done) u.done->set_value(false);
    }
  }
};

App::App(const Theme& theme) : impl_(std::make_unique<Impl>()) {
  impl_->fill = Style{theme.text, theme.background};
}

void App::SetInterruptFunc(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onInterrupt = std::move(fn);
}

void App::SetTerminalFocusFunc(std::function<void(bool focused)> fn) {
  impl_->onTerminalFocus = std::move(fn);
}

void App::SetTitleFunc(std::function<std::string()> fn) {
  impl_->title = std::move(fn);
}

App::~App() {
  impl_->Drain();
  if (impl_->screen) impl_->screen->Fini();
}

void App::SetScreen(std::shared_ptr<Screen> screen) {
  impl_->screen = std::move(screen);
}

void App::SetRoot(std::shared_ptr<Widget> root, bool fullscreen) {
  impl_->root = std::move(root);
  impl_->fullscreen = fullscreen;
  impl_->SetFocus(impl_->root ? impl_->root->FocusTarget() : nullptr);
}

void App::SetFocus(Widget* w) {
  impl_->SetFocus(w);
}

common::Result<void> App::Run() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopRequested || m.ended) {
      m.ended = true;
    }
    m.loopThread = std::this_thread::get_id();
  }
  if (m.ended) {
    m.Drain();
    return {};
  }
  if (!m.screen) {
    auto s = NewTerminalScreen();
    if (!s) {
      m.Drain();
      return std::unexpected(s.error());
    }
    m.screen = *s;
  }
  if (auto r = m.screen->Init([this](Event e) { QueueEvent(std::move(e)); }); !r) {
    m.Drain();
    return std::unexpected(r.error());
  }
  {
    std::lock_guard lock(m.mu);
    m.looping = true;
  }
  m.Draw();
  while (!m.failure) {
    KeyQueue keys;
    std::optional<Event> event;
    std::optional<Update> update;
    {
      std::unique_lock lock(m.mu);
      m.work.wait(lock, [&] {
        return m.stopRequested || !m.keys.Empty() || !m.events.empty() || !m.updates.empty();
      });
      if (m.stopRequested) break;
      // Every key waiting, then one update per turn: typing stays responsive under a stream
      // of updates, and a paste is drawn once, after its last key, not once per key.
      keys = m.keys.Take();
      if (!m.events.empty()) {
        event = std::move(m.events.front());
        m.events.pop_front();
      }
      if (!m.updates.empty()) {
        update = std::move(m.updates.front());
        m.updates.pop_front();
      }
    }
    m.space.notify_all();
    if (!keys.Empty()) {
      // Keys that came in meanwhile are handled before the drawing too, up to a time that
      // keeps a long paste visibly moving.
      const auto drawBy = std::chrono::steady_clock::now() + kKeysWithoutDrawing;
      while (!keys.Empty()) {
        keys.ForEach([&](const KeyEvent& key) {
          if (m.stopNow.load(std::memory_order_relaxed)) return false;
          if (m.root) {
            if (m.focus != nullptr && m.focus != m.root.get()) {
              m.focus->HandleKey(key);
            } else {
              m.root->HandleKey(key);
            }
          }
          return true;
        });
        if (m.stopNow || std::chrono::steady_clock::now() >= drawBy) break;
        std::lock_guard lock(m.mu);
        keys = m.keys.Take();
      }
      if (m.stopNow) {
        if (update && update->done) update->done->set_value(false);
        break;
      }
      m.Draw();
    }
    if (event) {
      if (std::holds_alternative<ResizeEvent>(*event)) {
        m.screen->Sync();
        m.Draw();
      } else if (const auto* err = std::get_if<ErrorEvent>(&*event)) {
        m.failure = err->error;
      } else if (const auto* focus = std::get_if<FocusEvent>(&*event)) {
        if (m.onTerminalFocus) m.onTerminalFocus(focus->focused);
        m.Draw();
      }
    }
    if (update) {
      if (m.failure) {
        if (update->done) update->done->set_value(false);
        break;
      }
      if (update->fn) update->fn();
      m.Draw();
      if (update->done) update->done->set_value(true);
    }
  }
  {
    std::lock_guard lock(m.mu);
    m.looping = false;
  }
  m.Drain();
  m.screen->Fini();
  if (m.failure) return std::unexpected(*m.failure);
  return {};
}

void App::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopRequested = true;
    impl_->stopNow = true;
  }
  impl_->work.notify_all();
}

bool App::QueueUpdate(std::function<void()> fn) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.space.wait(lock, [&] { return m.ended || m.updates.size() < kQueueSize; });
  if (m.ended) return false;
  m.updates.push_back({std::move(fn), nullptr});
  lock.unlock();
  m.work.notify_one();
  return true;
}

bool App::QueueUpdateDraw(std::function<void()> fn) {
  Impl& m = *impl_;
  {
    std::unique_lock lock(m.mu);
    if (m.looping && m.loopThread == std::this_thread::get_id()) {
      // On the loop itself waiting would never end: run it here and redraw.
      lock.unlock();
      fn();
      m.Draw();
      return true;
    }
  }
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  {
    std::unique_lock lock(m.mu);
    m.space.wait(lock, [&] { return m.ended || m.updates.size() < kQueueSize; });
    if (m.ended) return false;
    m.updates.push_back({std::move(fn), done});
  }
  m.work.notify_one();
  return result.get();
}

void App::QueueEvent(Event e) {
  Impl& m = *impl_;
  if (const auto* key = std::get_if<KeyEvent>(&e)) {
    if (key->IsCtrl('c')) {
      // Answered here, on the input thread, however busy the loop is.
      std::function<void()> interrupt;
      {
        std::lock_guard lock(m.mu);
        if (m.ended || m.interrupted) return;
        m.interrupted = true;
        m.stopRequested = true;
        m.stopNow = true;
        interrupt = m.onInterrupt;
      }
      m.work.notify_all();
      if (interrupt) interrupt();
      return;
    }
    {
      std::lock_guard lock(m.mu);
      if (m.ended) return;
      m.keys.Push(*key);
    }
    m.work.notify_one();
    return;
  }
  {
    std::lock_guard lock(m.mu);
    if (m.ended) return;
    // One pending resize is enough: the loop draws at the size the screen has then.
    if (std::holds_alternative<ResizeEvent>(e) && !m.events.empty() &&
        std::holds_alternative<ResizeEvent>(m.events.back())) {
      m.events.back() = std::move(e);
    } else {
      m.events.push_back(std::move(e));
    }
  }
  m.work.notify_one();
}

void App::Draw() {
  impl_->Draw();
}

void App::Bell() {
  if (impl_->screen) impl_->screen->Bell();
}

}  // namespace tui
