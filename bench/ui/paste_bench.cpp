// Typing and pasting into the chat window's input box, through the whole path a key takes:
// input decoding, the event loop, the key capture, the box's editing, the growth rule and the
// redraw, on a simulated terminal of 80x24 and of 200x50.
//
//   paste    a paste of N bytes followed by Enter, from the first byte handed to the input
//            decoder until `send` has the message (wall time per paste).
//   pasteLines  the same with a line feed in every 4 bytes (a pasted line feed arrives as
//            Ctrl+J and starts a new line): the growth rule then has a line per 4 bytes.
//   keyAt    one key typed while the box already holds N bytes, until the loop has redrawn
//            after it: a character and a Backspace, so the text keeps its size. CPU is the
//            process's CPU time for the two keys (all threads); Time, the wall time, also
//            holds the wake-ups of the threads.
//
//   build/bench/bench/ui/ui_paste_bench --benchmark_filter=paste
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tui/sim_screen.hpp"
#include "ui/ui.hpp"

namespace {

// Words of varied length, no line feeds.
std::string pasteText(std::size_t size) {
  static const char* const kWords[] = {"the ",   "quick ", "brown ", "fox ",    "jumps ",
                                       "over ",  "a ",     "lazy ",  "dog's ",  "back, ",
                                       "while ", "logs ",  "roll ",  "by; ok. "};
  std::string text;
  text.reserve(size + 8);
  for (std::size_t i = 0; text.size() < size; ++i) text += kWords[(i * 7 + i / 3) % 14];
  text.resize(size);
  return text;
}

// The same with every 4th byte a line feed.
std::string pasteLinesText(std::size_t size) {
  std::string text = pasteText(size);
  for (std::size_t i = 3; i < text.size(); i += 4) text[i] = '\n';
  return text;
}

// A running window whose `send` hands the message to the benchmark's thread.
class Window {
 public:
  explicit Window(tui::Size size) : sim_(std::make_shared<tui::SimScreen>(size)) {
    ui::Options options;
    options.screen = [sim = sim_]() -> common::Result<std::shared_ptr<tui::Screen>> { return sim; };
    window_ = ui::UI::New(
        "ops", "bob",
        [this](const std::string& text) {
          std::lock_guard lock(mu_);
          sentBytes_ = text.size();
          ++sent_;
          cv_.notify_all();
        },
        std::move(options));
    loop_ = std::thread([this] { (void)window_->Run(); });
    window_->Print("warm-up line");  // returns once the loop runs and has drawn it
  }
  ~Window() {
    window_->Stop();
    loop_.join();
  }

  tui::SimScreen& Sim() { return *sim_; }

  // Waits until `send` was called `count` times in all; the size of the last message.
  std::size_t WaitSent(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_ >= count; });
    return sentBytes_;
  }

  // Injects one key and waits until the loop has drawn the cursor where it goes next.
  void KeyAndDraw(std::string_view bytes, std::pair<int, int> cursor) {
    sim_->InjectBytes(bytes);
    sim_->WaitFor([&](const tui::Frame& f) { return f.cursor == cursor; });
  }
  std::optional<std::pair<int, int>> Cursor() const { return sim_->Contents().cursor; }
  // Waits until the loop has handled every key: it draws at least every 50 ms while it does.
  void Settle() {
    for (int shows = -1; shows != sim_->ShowCount();) {
      shows = sim_->ShowCount();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

 private:
  std::shared_ptr<tui::SimScreen> sim_;
  std::unique_ptr<ui::UI> window_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sent_ = 0;
  std::size_t sentBytes_ = 0;
};

void pasteOf(benchmark::State& state, std::string (*make)(std::size_t)) {
  const tui::Size size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const auto bytes = static_cast<std::size_t>(state.range(2));
  const std::string text = make(bytes) + "\r";
  for (auto _ : state) {
    Window window(size);
    const auto start = std::chrono::steady_clock::now();
    window.Sim().InjectBytes(text);
    const std::size_t sent = window.WaitSent(1);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (sent != bytes) state.SkipWithError("the message did not arrive whole");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void paste(benchmark::State& state) {
  pasteOf(state, pasteText);
}
void pasteLines(benchmark::State& state) {
  pasteOf(state, pasteLinesText);
}

void keyAt(benchmark::State& state) {
  const tui::Size size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const auto bytes = static_cast<std::size_t>(state.range(2));
  Window window(size);
  window.Sim().InjectBytes(pasteText(bytes));
  window.Settle();
  // Where the cursor is with the text, and where it goes with one more character.
  const std::pair<int, int> at = window.Cursor().value_or(std::pair{0, 0});
  window.Sim().InjectBytes("x");
  std::pair<int, int> next = at;
  window.Sim().WaitFor([&](const tui::Frame& f) {
    if (!f.cursor || *f.cursor == at) return false;
    next = *f.cursor;
    return true;
  });
  window.KeyAndDraw("\x7f", at);
  for (auto _ : state) {
    window.KeyAndDraw("x", next);
    window.KeyAndDraw("\x7f", at);
    window.Sim().ClearOutput();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void sizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> bytes) {
  for (const auto& [w, h] : {std::pair{80, 24}, std::pair{200, 50}}) {
    for (const std::int64_t n : bytes) b->Args({w, h, n});
  }
}

BENCHMARK(paste)
    ->ArgNames({"cols", "rows", "bytes"})
    ->Apply([](auto* b) {
      sizes(b, {4 << 10, 16 << 10, 64 << 10, 1 << 20});
    }) -> UseManualTime() -> Unit(benchmark::kMillisecond) -> Iterations(3);

BENCHMARK(pasteLines)
    ->ArgNames({"cols", "rows", "bytes"})
    ->Apply([](auto* b) {
      sizes(b, {4 << 10, 16 << 10, 64 << 10, 128 << 10});
    }) -> UseManualTime() -> Unit(benchmark::kMillisecond) -> Iterations(3);

BENCHMARK(keyAt)
    ->ArgNames({"cols", "rows", "bytes"})
    ->Apply([](auto* b) {
      sizes(b, {1 << 10, 16 << 10, 64 << 10, 1 << 20});
    }) -> Unit(benchmark::kMicrosecond) -> MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
