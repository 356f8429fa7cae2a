// Print from a reader thread into a running window: the whole cost of one received line
// (split, mention test, format, queue, append, redraw, wake-up), as CPU time of the process
// per line, with the pane's history already at 1,000 or 1,000,000 lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tui/sim_screen.hpp"
#include "ui/ui.hpp"

namespace {

// About 100 characters, words of varied length, a sender and now and then a mention.
std::string chatLine(std::int64_t i) {
  std::string line = "sender" + std::to_string(i % 17) + ": ";
  if (i % 10 == 0) line += "@bob ";
  line += "the quick brown fox jumps over the lazy dog while a build log scrolls by, line ";
  line += std::to_string(i);
  while (line.size() < 100) line += " ok";
  return line;
}

void printIntoRunningWindow(benchmark::State& state) {
  const std::int64_t history = state.range(0);
  auto sim = std::make_shared<tui::SimScreen>(tui::Size{120, 40});
  ui::Options options;
  options.screen = [sim]() -> common::Result<std::shared_ptr<tui::Screen>> { return sim; };
  auto window = ui::UI::New("ops", "bob", nullptr, std::move(options));
  for (std::int64_t i = 0; i < history; ++i) window->Notice(chatLine(i));

  std::thread loop([&] { (void)window->Run(); });
  window->Print("warm-up line");  // returns once the loop runs and has drawn it

  std::int64_t n = 0;
  for (auto _ : state) {
    window->Print(chatLine(n));
    if (++n % 1000 == 0) sim->ClearOutput();
  }
  window->Stop();
  loop.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["history"] = static_cast<double>(history);
}

// A field of /proc/self/status in bytes.
double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// One received line of N MB through Print into a running 80x24 window: split, mention test,
// format, the update and the drawing; then the next line. Peak resident memory against the
// line's size.
void printHugeLine(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::string line = "alice: ";
  line.reserve(bytes + 64);
  static const char* const words[] = {"lorem", "ipsum", "@bobby", "[red]", "amet,", "elit"};
  for (std::size_t i = 0; line.size() < bytes; ++i) {
    line += words[i % std::size(words)];
    line += ' ';
  }
  for (auto _ : state) {
    auto sim = std::make_shared<tui::SimScreen>(tui::Size{80, 24});
    ui::Options options;
    options.screen = [sim]() -> common::Result<std::shared_ptr<tui::Screen>> { return sim; };
    auto window = ui::UI::New("ops", "bob", nullptr, std::move(options));
    std::thread loop([&] { (void)window->Run(); });
    window->Print("warm-up line");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const double before = statusBytes("VmRSS");
    auto t = std::chrono::steady_clock::now();
    window->Print(line);
    state.counters["print_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    t = std::chrono::steady_clock::now();
    window->Print("carol: the next line");
    state.counters["next_line_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    state.counters["peak/line"] = (statusBytes("VmHWM") - before) / static_cast<double>(bytes);
    window->Stop();
    loop.join();
  }
}

}  // namespace

BENCHMARK(printHugeLine)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(printIntoRunningWindow)
    ->Arg(1000)
    ->Arg(1000000)
    ->Iterations(100000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
