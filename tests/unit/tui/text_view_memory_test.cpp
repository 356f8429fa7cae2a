// What the message pane keeps for a line: its text and a little about where its rows start, not
// the line as cells. Measured by counting the bytes allocated through operator new, which this
// test binary replaces.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tui/text_view.hpp"

namespace {
std::atomic<long long> liveBytes{0};
}

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  liveBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace tui {
namespace {

std::string repeatTo(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

TEST(TextViewMemory, ALineCostsItsTextNotItsCells) {
  struct Case {
    const char* name;
    std::string line;
    int width;
  };
  constexpr std::size_t kSize = 1 << 20;
  const Case cases[] = {
      {"words", repeatTo("lorem ipsum dolor sit amet ", kSize), 80},
      {"one long word", std::string(kSize, 'x'), 200},
      {"wide characters", repeatTo("日本語", kSize), 80},
      {"escape forms", repeatTo("[a[] ", kSize), 80},
      {"narrow pane", repeatTo("ab cd ", kSize), 3},
  };
  for (const Case& c : cases) {
    const long long before = liveBytes;
    {
      auto view = std::make_shared<TextView>();
      view->SetBorder(true);
      view->SetRect({0, 0, c.width + 2, 26});
      Frame frame(Size{c.width + 2, 26});
      view->Write(c.line + "\nthe next line\n");
      view->Draw(frame);
      if (c.width >= 20) {
        EXPECT_EQ(frame.RowText(24).substr(3, 13), "the next line") << c.name;
      }
      view->HandleKey(KeyEvent::Of(Key::PgUp));  // somewhere in the middle of the long line
      view->Draw(frame);
      const long long kept = liveBytes - before;
      // The text once, plus where every so many rows begin, plus the rows on screen; as cells
      // the line would take 32 bytes per column.
      EXPECT_LT(kept, static_cast<long long>(c.line.size() * 5 / 4 + (512 << 10)))
          << c.name << ": " << kept << " bytes for a line of " << c.line.size();
    }
    EXPECT_LE(liveBytes - before, 4096) << c.name << ": released with the view";
  }
}

}  // namespace
}  // namespace tui
