/*
 * Walks a History with Add, Older and Newer and compares each step with the text that should be
 * shown. The caller passes what the box holds now and gets back the text to show next, or an empty
 * optional when there is nothing further that way. Position and draft live in the object, so the
 * calls within a test build on each other.
 */
#include "ui/history.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ui {
namespace {

using Shown = std::optional<std::string>;

TEST(History, ThroughThreeEntriesAndBackToTheDraft) {
  History h;
  EXPECT_EQ(h.Older("draft"), Shown());
  for (const char* text : {"one", "two", "three"}) h.Add(text);
  EXPECT_EQ(h.Older("draft"), Shown("three"));
  EXPECT_EQ(h.Older("three"), Shown("two"));
  EXPECT_EQ(h.Older("two"), Shown("one"));
  EXPECT_EQ(h.Older("one"), Shown());
  EXPECT_EQ(h.Newer("one"), Shown("two"));
  EXPECT_EQ(h.Newer("two"), Shown("three"));
  EXPECT_EQ(h.Newer("three"), Shown("draft"));
  EXPECT_EQ(h.Newer("draft"), Shown());
  EXPECT_EQ(h.Older("draft"), Shown("three"));
}

TEST(History, BlankTextsAndRepeatsAreNotKept) {
  History h;
  // Four of the eight stay: x, y, x and "x\n". A repeat is dropped only when it equals the entry
  // just before it.
  for (const char* text : {"", " \t\n", "x", "x", "\u00a0", "y", "x", "x\n"}) h.Add(text);
  EXPECT_EQ(h.Size(), 4u);
  EXPECT_EQ(h.Older(""), Shown("x\n"));
  EXPECT_EQ(h.Older("x\n"), Shown("x"));
  EXPECT_EQ(h.Older("x"), Shown("y"));
  EXPECT_EQ(h.Older("y"), Shown("x"));
  EXPECT_EQ(h.Older("x"), Shown());
}

TEST(History, KeepsTheNewestThousand) {
  History h;
  for (int i = 0; i < 1005; ++i) h.Add(std::to_string(i));
  EXPECT_EQ(h.Size(), History::kLimit);
  std::string shown;
  for (int i = 0; i < 1000; ++i) shown = h.Older(shown).value();
  // Entries 0 to 1004 went in, so the five oldest, 0 to 4, are gone.
  EXPECT_EQ(shown, "5");
  EXPECT_EQ(h.Older(shown), Shown());
}

TEST(History, ChangesAreKeptWhileBrowsingAndSendingEndsIt) {
  History h;
  h.Add("a");
  h.Add("b");
  EXPECT_EQ(h.Older("draft"), Shown("b"));
  EXPECT_EQ(h.Older("b changed"), Shown("a"));
  EXPECT_EQ(h.Newer("a"), Shown("b changed"));
  EXPECT_EQ(h.Newer("b changed"), Shown("draft"));
  EXPECT_EQ(h.Older("draft"), Shown("b changed"));
  h.Add("b changed");
  EXPECT_EQ(h.Older(""), Shown("b changed"));
  EXPECT_EQ(h.Older("b changed"), Shown("b")) << "the entry itself never changes";
  EXPECT_EQ(h.Newer("b"), Shown("b changed"));
  EXPECT_EQ(h.Newer("b changed"), Shown("")) << "the draft after a send is the empty box";
  // Clearing the box ends browsing too.
  EXPECT_EQ(h.Older(""), Shown("b changed"));
  // A blank text is not kept but still ends browsing; otherwise the next Older would go on to "b".
  h.Add("   ");
  EXPECT_EQ(h.Older(""), Shown("b changed"));
}

}  // namespace
}  // namespace ui
