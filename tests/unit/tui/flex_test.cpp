/*
 * Lays out three stacked widgets in a Flex and checks their rectangles, focus and key delivery;
 * the rectangles are read after a Draw, which follows each change of size.
 */
#include "tui/flex.hpp"

#include <gtest/gtest.h>

namespace tui {
namespace {

struct Probe : Widget {
  int keys = 0;
  void Draw(Frame&) override {}
  bool HandleKey(const KeyEvent&) override {
    ++keys;
    return true;
  }
};

TEST(Flex, FixedRowsAndProportions) {
  auto a = std::make_shared<Probe>();
  auto b = std::make_shared<Probe>();
  auto c = std::make_shared<Probe>();
  Flex flex;
  flex.AddItem(a, 0, 1, false);
  flex.AddItem(b, 3, 0, true);
  flex.AddItem(c, 0, 2, false);
  flex.SetRect({0, 0, 80, 24});
  Frame f({80, 24});
  flex.Draw(f);
  // The fixed 3 rows come off first; the other 21 are shared 1 to 2, as 7 and 14. With 7 fixed
  // rows, 17 remain, so the first item gets 5 and b starts at row 5.
  EXPECT_EQ(a->GetRect(), (Rect{0, 0, 80, 7}));
  EXPECT_EQ(b->GetRect(), (Rect{0, 7, 80, 3}));
  EXPECT_EQ(c->GetRect(), (Rect{0, 10, 80, 14}));
  EXPECT_TRUE(flex.ResizeItem(b.get(), 7, 0));
  EXPECT_FALSE(flex.ResizeItem(&flex, 1, 0));
  flex.Draw(f);
  EXPECT_EQ(b->GetRect(), (Rect{0, 5, 80, 7}));
  EXPECT_EQ(flex.FocusTarget(), b.get());
  flex.HandleKey(KeyEvent::Char('x'));
  EXPECT_EQ(b->keys, 1);
  EXPECT_EQ(a->keys, 0);
  // Too small a screen: fixed rows take what there is, in order.
  flex.SetRect({0, 0, 10, 4});
  flex.Draw(f);
  EXPECT_EQ(a->GetRect().height + b->GetRect().height + c->GetRect().height, 4);
}

}  // namespace
}  // namespace tui
