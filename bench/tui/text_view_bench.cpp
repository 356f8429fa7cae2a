// The message pane's hot path: append one line to a TextView that follows the newest line,
// draw the whole frame at 200x50 and compute the bytes for the terminal, with 1,000 and
// 1,000,000 lines of history. Also the memory the history takes and the bytes written.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "tui/flex.hpp"
#include "tui/markup.hpp"
#include "tui/text_area.hpp"
#include "tui/text_view.hpp"
#include "tui/theme.hpp"
#include "tui/writer.hpp"

namespace {

constexpr tui::Size kScreen{200, 50};

// About 110 characters of varied words.
std::string plainLine(std::int64_t i) {
  std::string line = "line " + std::to_string(i) +
                     ": the quick brown fox jumps over the lazy dog while a build log scrolls by";
  while (line.size() < 110) line += " ok";
  return line;
}

// The same with a chat line's markup (gray time stamp, coloured sender).
std::string markupLine(std::int64_t i) {
  return "[gray]09:05[-] [#7fb3d5]alice[-::-]: " + plainLine(i).substr(0, 90);
}

// A chat-like screen: bordered pane above a three-row input box, with coloured borders.
struct Window {
  std::shared_ptr<tui::TextView> pane;
  std::shared_ptr<tui::TextArea> input;
  std::shared_ptr<tui::Flex> root = std::make_shared<tui::Flex>();
  tui::Capabilities caps;
  tui::Frame prev{kScreen};
  tui::Frame next{kScreen};

  explicit Window(tui::ColorMode mode = tui::ColorMode::TrueColor, bool colouredBorders = true)
      : caps(tui::Capabilities::Xterm(mode)) {
    tui::Theme theme;
    if (colouredBorders) {
      theme.border = tui::Color::Rgb(0x72, 0xe3, 0xa6);
      theme.title = tui::Color::Rgb(0xf2, 0xb0, 0x4f);
    }
    pane = std::make_shared<tui::TextView>(theme);
    input = std::make_shared<tui::TextArea>(theme);
    pane->SetBorder(true);
    pane->SetTitle(" ops · bob ");
    input->SetBorder(true);
    input->SetPlaceholder("type a message…");
    root->AddItem(pane, 0, 1, false);
    root->AddItem(input, 3, 0, true);
    root->SetRect(next.Bounds());
    input->SetFocused(true);
  }

  // One redraw as the event loop does it; returns the bytes for the terminal.
  std::string Frame(bool first = false) {
    next.Clear();
    root->Draw(next);
    std::string out = tui::Diff(first ? nullptr : &prev, next, caps);
    std::swap(prev, next);
    return out;
  }
};

void appendAndDraw(benchmark::State& state, std::string (*make)(std::int64_t),
                   tui::ColorMode mode = tui::ColorMode::TrueColor, bool coloured = true) {
  Window w(mode, coloured);
  const std::int64_t history = state.range(0);
  for (std::int64_t i = 0; i < history; ++i) w.pane->Write(make(i) + "\n");
  w.Frame(true);
  w.Frame();
  std::int64_t n = history;
  std::size_t bytes = 0;
  std::size_t text = 0;
  for (auto _ : state) {
    const std::string line = make(n++);
    w.pane->Write(line + "\n");
    const std::string out = w.Frame();
    bytes += out.size();
    text += tui::ShownText(line).size();  // the shown row's own bytes
    benchmark::DoNotOptimize(out.data());
  }
  const auto iters = static_cast<double>(state.iterations());
  state.counters["bytes/frame"] = static_cast<double>(bytes) / iters;
  state.counters["beyond_row_text"] = static_cast<double>(bytes - text) / iters;
}

void BM_AppendPlainLineAndDraw(benchmark::State& state) {
  appendAndDraw(state, plainLine);
}
void BM_AppendChatLineAndDraw(benchmark::State& state) {
  appendAndDraw(state, markupLine);
}
BENCHMARK(BM_AppendPlainLineAndDraw)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendChatLineAndDraw)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Bytes for the same append with 256 colours, and with the terminal's own colours throughout.
void BM_AppendPlainLine256Colours(benchmark::State& state) {
  appendAndDraw(state, plainLine, tui::ColorMode::Palette256);
}
void BM_AppendPlainLineDefaultColours(benchmark::State& state) {
  appendAndDraw(state, plainLine, tui::ColorMode::TrueColor, false);
}
BENCHMARK(BM_AppendPlainLine256Colours)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendPlainLineDefaultColours)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A redraw with nothing changed writes nothing.
void BM_RedrawUnchanged(benchmark::State& state) {
  Window w;
  for (std::int64_t i = 0; i < 1000; ++i) w.pane->Write(plainLine(i) + "\n");
  w.Frame(true);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += w.Frame().size();
  state.counters["bytes/frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RedrawUnchanged)->Unit(benchmark::kMicrosecond);

// Heap taken by the history against the text stored: ratio and bytes per line beyond it.
void BM_HistoryMemory(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  double ratio = 0;
  double perLine = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    auto view = std::make_unique<tui::TextView>();
    std::size_t text = 0;
    for (std::int64_t i = 0; i < lines; ++i) {
      const std::string line = plainLine(i) + "\n";
      view->Write(line);
      text += line.size() - 1;  // the line feed is not stored
    }
    const std::size_t used = mallinfo2().uordblks - before;
    ratio = static_cast<double>(used) / static_cast<double>(text);
    perLine =
        (static_cast<double>(used) - 1.3 * static_cast<double>(text)) / static_cast<double>(lines);
    benchmark::DoNotOptimize(view.get());
  }
  state.counters["heap/text"] = ratio;
  state.counters["beyond_1.3x_per_line"] = perLine;
}
BENCHMARK(BM_HistoryMemory)->Arg(1000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Paging through a long history costs a page, not the history.
void BM_PageUpDown(benchmark::State& state) {
  Window w;
  for (std::int64_t i = 0; i < state.range(0); ++i) w.pane->Write(plainLine(i) + "\n");
  w.Frame(true);
  bool up = true;
  int steps = 0;
  for (auto _ : state) {
    w.pane->HandleKey(tui::KeyEvent::Of(up ? tui::Key::PgUp : tui::Key::PgDn));
    if (++steps % 50 == 0) up = !up;
    benchmark::DoNotOptimize(w.Frame().size());
  }
}
BENCHMARK(BM_PageUpDown)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Lines that arrive while the pane is scrolled back, counted on the bottom border (second
// argument 1) or not (0): the count costs rows near the view, not the history.
void BM_ArriveWhileScrolledBack(benchmark::State& state) {
  Window w;
  if (state.range(1) != 0) {
    w.pane->SetUnreadLabel([](const tui::TextView::Unread& u) {
      return " \u25bc " + std::to_string(u.writes) + " new ";
    });
  }
  std::int64_t n = state.range(0);
  for (std::int64_t i = 0; i < n; ++i) w.pane->Write(plainLine(i) + "\n");
  w.Frame(true);
  for (int i = 0; i < 3; ++i) w.pane->HandleKey(tui::KeyEvent::Of(tui::Key::PgUp));
  w.Frame();
  for (auto _ : state) {
    w.pane->Write(plainLine(n++) + "\n");
    benchmark::DoNotOptimize(w.Frame().size());
  }
}
BENCHMARK(BM_ArriveWhileScrolledBack)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMicrosecond);

// Paging up and down across the rule row of many unread lines.
void BM_PageUpDownAcrossUnread(benchmark::State& state) {
  Window w;
  w.pane->SetUnreadLabel([](const tui::TextView::Unread& u) {
    return " \u25bc " + std::to_string(u.writes) + " new ";
  });
  std::int64_t n = state.range(0);
  for (std::int64_t i = 0; i < n; ++i) w.pane->Write(plainLine(i) + "\n");
  w.Frame(true);
  for (int i = 0; i < 25; ++i) w.pane->HandleKey(tui::KeyEvent::Of(tui::Key::PgUp));
  w.Frame();
  for (int i = 0; i < 2000; ++i) w.pane->Write(plainLine(n++) + "\n");
  bool up = false;
  int steps = 0;
  for (auto _ : state) {
    w.pane->HandleKey(tui::KeyEvent::Of(up ? tui::Key::PgUp : tui::Key::PgDn));
    if (++steps % 50 == 0) up = !up;
    benchmark::DoNotOptimize(w.Frame().size());
  }
}
BENCHMARK(BM_PageUpDownAcrossUnread)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A field of /proc/self/status in bytes.
double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One received line of N MB (words, some of them escaped tags) at 200x50: append it and draw,
// then the next line, then paging through it; the peak resident memory these take, against
// the line's size.
void BM_HugeLine(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::string line = "[gray]09:05[-] [#7fb3d5]alice[-::-]: ";
  line.reserve(bytes + 64);
  static const char* const words[] = {"lorem", "ipsum", "dolor", "[red[]", "amet,", "elit"};
  for (std::size_t i = 0; line.size() < bytes; ++i) {
    line += words[i % std::size(words)];
    line += ' ';
  }
  for (auto _ : state) {
    Window w;
    w.Frame(true);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const double before = statusBytes("VmRSS");
    auto t = std::chrono::steady_clock::now();
    w.pane->Write(line);
    w.pane->Write("\n");
    w.Frame();
    state.counters["append_draw_ms"] = msSince(t);
    t = std::chrono::steady_clock::now();
    w.pane->Write("the next line\n");
    w.Frame();
    state.counters["next_line_ms"] = msSince(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      w.pane->HandleKey(tui::KeyEvent::Of(tui::Key::PgUp));
      w.Frame();
    }
    state.counters["page_in_it_ms"] = msSince(t) / 20;
    state.counters["peak/line"] = (statusBytes("VmHWM") - before) / static_cast<double>(bytes);
  }
}
BENCHMARK(BM_HugeLine)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
