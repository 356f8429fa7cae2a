#include "tui/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
