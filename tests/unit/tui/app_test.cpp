#include "tui/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "support/threads.hpp"
#include "tui/flex.hpp"
#include "tui/sim_screen.hpp"
#include "tui/text_area.hpp"
#include "tui/text_view.hpp"

namespace tui {
namespace {

struct Fixture {
  std::shared_ptr<SimScreen> screen = std::make_shared<SimScreen>(Size{40, 10});
  App app;
  std::shared_ptr<TextView> view = std::make_shared<TextView>();
  std::shared_ptr<TextArea> input = std::make_shared<TextArea>();
  std::shared_ptr<Flex> flex = std::make_shared<Flex>();

  Fixture() {
    view->SetBorder(true);
    view->SetTitle(" room ");
    input->SetBorder(true);
    input->SetPlaceholder("type…");
    flex->AddItem(view, 0, 1, false);
    flex->AddItem(input, 3, 0, true);
    app.SetScreen(screen);
    app.SetRoot(flex);
  }
};

bool hasRow(const Frame& f, const std::string& needle) {
  for (int y = 0; y < f.Height(); ++y) {
    if (f.RowText(y).find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(App, RunsUpdatesDrawsKeysAndStopsOnCtrlC) {
  Fixture fx;
  common::Result<void> result;
  std::thread loop([&] { result = fx.app.Run(); });
  ASSERT_TRUE(fx.app.QueueUpdateDraw([&] { fx.view->Write("hello there\n"); }));
  EXPECT_TRUE(hasRow(fx.screen->Contents(), "hello there"));
  EXPECT_TRUE(hasRow(fx.screen->Contents(), "type…"));
  fx.screen->InjectBytes("hi");
  EXPECT_TRUE(fx.screen->WaitFor([](const Frame& f) { return hasRow(f, "║hi"); }));
  fx.screen->InjectKey(KeyEvent::Ctrl('c'));
  loop.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(fx.screen->Active());
  EXPECT_EQ(fx.input->GetText(), "hi");
  EXPECT_FALSE(fx.app.QueueUpdateDraw([] {}));
}

TEST(App, StopBeforeRunEndsTheLoopAtOnce) {
  Fixture fx;
  fx.app.Stop();
  EXPECT_TRUE(fx.app.Run().has_value());
  EXPECT_EQ(fx.screen->ShowCount(), 0);
}

TEST(App, StopFromAnotherThreadReleasesWaiters) {
  Fixture fx;
  std::thread loop([&] { EXPECT_TRUE(fx.app.Run().has_value()); });
  ASSERT_TRUE(fx.app.QueueUpdateDraw([] {}));
  fx.app.Stop();
  loop.join();
  EXPECT_FALSE(fx.screen->Active());
}

TEST(App, TerminalFailureEndsRunWithTheError) {
  Fixture fx;
  std::thread loop([&] {
    auto r = fx.app.Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "terminal: write: broken");
  });
  ASSERT_TRUE(fx.app.QueueUpdateDraw([] {}));
  fx.screen->FailNextShow(common::Error("terminal: write: broken"));
  fx.app.QueueUpdateDraw([] {});
  loop.join();
}

}  // namespace
}  // namespace tui

namespace tui {
namespace {

TEST(App, QueuesHoldAHundredAndProducersWait) {
  Fixture fx;
  std::atomic<int> queued{0};
  std::atomic<int> producerId{0};
  std::thread producer([&] {
    producerId = testsupport::ThisThreadId();
    for (int i = 0; i < 150; ++i) {
      fx.app.QueueUpdate([&fx, i] { fx.view->Write(std::to_string(i) + "\n"); });
      ++queued;
    }
  });
  // Without a loop the queue fills up at 100 and the producer waits.
  while (queued.load() < 100 || producerId.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(testsupport::WaitUntilThreadSleeps(producerId, std::chrono::seconds(10)));
  EXPECT_EQ(queued.load(), 100);
  std::thread loop([&] { EXPECT_TRUE(fx.app.Run().has_value()); });
  producer.join();
  ASSERT_TRUE(fx.app.QueueUpdateDraw([] {}));
  EXPECT_EQ(fx.view->LineCount(), 150u);
  EXPECT_TRUE(fx.screen->WaitFor([](const Frame& f) { return hasRow(f, "│149"); }));
  fx.app.Stop();
  loop.join();
}

TEST(App, ResizeRedrawsAtTheNewSizeAndKeysRedraw) {
  Fixture fx;
  std::thread loop([&] { EXPECT_TRUE(fx.app.Run().has_value()); });
  ASSERT_TRUE(fx.app.QueueUpdateDraw([] {}));
  fx.screen->Resize({30, 6});
  EXPECT_TRUE(
      fx.screen->WaitFor([](const Frame& f) { return f.Width() == 30 && f.Height() == 6; }));
  const int shows = fx.screen->ShowCount();
  fx.screen->InjectKey(KeyEvent::Of(Key::Left));  // no change, still a redraw
  EXPECT_TRUE(fx.screen->WaitForShows(shows + 1));
  // An update that queues another from the loop does not wait for itself.
  ASSERT_TRUE(fx.app.QueueUpdateDraw([&] { EXPECT_TRUE(fx.app.QueueUpdateDraw([] {})); }));
  fx.app.Stop();
  loop.join();
}

// The loop busy with one update until `release` is given, as it is in a blocked write.
struct BusyLoop {
  Fixture fx;
  std::promise<void> release;
  std::thread loop;
  common::Result<void> result;
  std::atomic<bool> released{false};

  BusyLoop() {
    loop = std::thread([this] { result = fx.app.Run(); });
    EXPECT_TRUE(fx.app.QueueUpdateDraw([] {}));
    // Busy only once the loop is inside the update: keys sent before it would be handled first.
    auto busy = std::make_shared<std::promise<void>>();
    auto inside = busy->get_future();
    fx.app.QueueUpdate([busy, done = release.get_future().share()] {
      busy->set_value();
      done.wait();
    });
    inside.wait();
  }
  ~BusyLoop() {
    if (loop.joinable()) {
      Release();
      fx.app.Stop();
      loop.join();
    }
    for (std::thread& t : injectors) t.join();
  }
  void Release() {
    if (!released.exchange(true)) release.set_value();
  }
  // Injects on a thread of its own; false when that did not come back in time.
  bool Inject(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto injected = done->get_future();
    injectors.emplace_back([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return injected.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  std::vector<std::thread> injectors;
};

TEST(App, CtrlCIsAnsweredAtOnceBehindKeysWhileTheLoopIsBusy) {
  BusyLoop b;
  std::atomic<int> interrupts{0};
  b.fx.app.SetInterruptFunc([&] {
    ++interrupts;
    b.Release();  // as a closed socket ends a blocked write
  });
  // Far more keys than any queue of 100: the input side never waits for the busy loop.
  ASSERT_TRUE(b.Inject([&] { b.fx.screen->InjectBytes(std::string(20000, 'k')); }))
      << "the input side waited for the loop";
  EXPECT_EQ(interrupts.load(), 0);
  ASSERT_TRUE(b.Inject([&] { b.fx.screen->InjectKey(KeyEvent::Ctrl('c')); }));
  EXPECT_EQ(interrupts.load(), 1) << "Ctrl+C answered on the input thread";
  b.loop.join();
  EXPECT_TRUE(b.result.has_value());
  EXPECT_EQ(b.fx.input->GetText(), "") << "the keys still waiting are dropped";
  EXPECT_FALSE(b.fx.screen->Active());
  b.fx.screen->InjectKey(KeyEvent::Ctrl('c'));
  EXPECT_EQ(interrupts.load(), 1) << "once only";
}

TEST(App, KeysWaitingAreHandledInOrderAndDrawnOnce) {
  BusyLoop b;
  std::string typed;
  for (int i = 0; i < 300; ++i) typed += static_cast<char>('a' + i % 26);
  typed += "\xC3\xA9\xE6\x97\xA5";  // two- and three-byte characters
  ASSERT_TRUE(b.Inject([&] {
    b.fx.screen->InjectBytes(typed);
    b.fx.screen->InjectKey(KeyEvent::Of(Key::Backspace));
    b.fx.screen->InjectKey(KeyEvent::Of(Key::Left));
    b.fx.screen->InjectBytes("Z");
  }));
  const int shows = b.fx.screen->ShowCount();
  b.Release();
  ASSERT_TRUE(b.fx.screen->WaitForShows(shows + 2));
  // An update queued now runs after the keys' handling: the drawings it sees are all of theirs.
  std::promise<int> seen;
  ASSERT_TRUE(b.fx.app.QueueUpdate([&] { seen.set_value(b.fx.screen->ShowCount()); }));
  const int drawn = seen.get_future().get();
  b.fx.app.Stop();
  b.loop.join();
  // Backspace took the last character, Left went over the one before, Z went in before it.
  EXPECT_EQ(b.fx.input->GetText(), typed.substr(0, typed.size() - 5) + "Z\xC3\xA9");
  // One drawing after the update, one after the last of the keys.
  EXPECT_EQ(drawn - shows, 2);
}

// A letter with eight combining marks picked by `n`: 17 bytes, too long to sit in a cell.
std::string longCluster(int n) {
  std::string s = "e";
  for (int i = 0; i < 8; ++i, n /= 8) s += "\xCC" + std::string(1, static_cast<char>(0x80 + n % 8));
  return s;
}

// Draws clusters at given places.
class Spots : public Widget {
 public:
  struct Spot {
    int x, y;
    std::string text;
  };
  std::vector<Spot> spots;
  void Draw(Frame& frame) override {
    for (const Spot& s : spots) frame.Put(s.x, s.y, s.text, 1, {}, frame.Bounds());
  }
};

// The frame's table holds the long clusters on screen only, however many came and went, and
// with their ids given out again the terminal still shows the right cluster in every cell.
TEST(App, LongClustersAreHeldWhileShownAndTheirIdsReused) {
  const Size size{12, 3};
  auto screen = std::make_shared<SimScreen>(size);
  auto spots = std::make_shared<Spots>();
  App app;
  app.SetScreen(screen);
  app.SetRoot(spots);
  struct Loop {
    App& app;
    std::thread thread{[this] { EXPECT_TRUE(app.Run().has_value()); }};
    ~Loop() {
      app.Stop();
      thread.join();
    }
  } loop{app};
  ASSERT_TRUE(app.QueueUpdateDraw([] {}));
  testing::Emulator emu(size.width, size.height);
  const std::string a = longCluster(1), b = longCluster(2), kept = longCluster(3);
  std::vector<std::vector<Spots::Spot>> frames = {
      {{0, 0, a}},             // A at one place,
      {{4, 1, b}},             // B elsewhere, A gone,
      {{0, 0, a}},             // A again
      {{0, 0, b}, {4, 1, a}},  // and they swap
      {{0, 0, a}, {4, 1, b}},
  };
  // Then a new cluster every frame at the same place, one that wanders, one that stays.
  for (int i = 0; i < 300; ++i) {
    frames.push_back(
        {{0, 0, longCluster(100 + i)}, {1 + i % 11, 1, longCluster(1000 + i)}, {5, 2, kept}});
  }
  for (std::size_t n = 0; n < frames.size(); ++n) {
    ASSERT_TRUE(app.QueueUpdateDraw([&] { spots->spots = frames[n]; }));
    ASSERT_TRUE(emu.Feed(screen->Output())) << emu.error;
    screen->ClearOutput();
    Frame want(size);
    for (const Spots::Spot& s : frames[n]) want.Put(s.x, s.y, s.text, 1, {}, want.Bounds());
    for (int y = 0; y < size.height; ++y) {
      ASSERT_EQ(emu.Row(y), want.RowText(y)) << "frame " << n << " row " << y;
    }
    EXPECT_EQ(screen->Contents().Clusters().Size(), frames[n].size()) << "frame " << n;
  }
}

}  // namespace
}  // namespace tui
