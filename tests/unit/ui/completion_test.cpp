#include "ui/completion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

using Edit = Completion::Edit;
constexpr std::size_t kEnd = std::string::npos;

// The text after applying `edit`.
std::string applied(std::string text, const Edit& edit) {
  return text.replace(edit.from, edit.to - edit.from, edit.text);
}

struct TabCase {
  const char* what;
  std::vector<std::string> seen;  // in the order they spoke
  std::string text;
  std::size_t cursor;                 // kEnd: at the end
  std::optional<std::string> result;  // the text after Tab; none: nothing to complete
};

TEST(Completion, FirstTab) {
  const std::vector<TabCase> cases = {
      {"@ and a prefix", {"alice", "carol"}, "hi @al", kEnd, "hi @alice"},
      {"most recent speaker first", {"alice", "alan"}, "@al", kEnd, "@alan"},
      {"prefix ignores case, alias keeps its own", {"Alice"}, "@aL", kEnd, "@Alice"},
      {"non-ASCII case", {"Élodie"}, "@él", kEnd, "@Élodie"},
      {"at the start: alias and \": \"", {"bob"}, "bo", kEnd, "bob: "},
      {"at the start with @: no \": \"", {"bob"}, "@bo", kEnd, "@bob"},
      {"a word further on without @", {"bob"}, "hi bo", kEnd, std::nullopt},
      {"no such alias", {"alice"}, "@zed", kEnd, std::nullopt},
      {"no such alias at the start", {"alice"}, "zed", kEnd, std::nullopt},
      {"empty text", {"alice"}, "", kEnd, std::nullopt},
      {"after a blank", {"alice"}, "hi ", kEnd, std::nullopt},
      {"@ alone offers the most recent", {"alice", "carol"}, "ping @", kEnd, "ping @carol"},
      {"the last @ of a word", {"alice"}, "me@al", kEnd, "me@alice"},
      {"a line of its own", {"alice"}, "x\n@al", kEnd, "x\n@alice"},
      {"a prefix at the start of a second line is no start",
       {"alice"},
       "x\nal",
       kEnd,
       std::nullopt},
      {"cursor in the middle of the text, before a blank",
       {"alice"},
       "@al and more",
       3,
       "@alice and more"},
      {"cursor inside a word", {"alice"}, "@alx", 3, std::nullopt},
      {"the whole alias already typed", {"alice"}, "@alice", kEnd, "@alice"},
      {"the prefix is longer than any alias", {"al"}, "@alice", kEnd, std::nullopt},
      {"nobody seen yet", {}, "@al", kEnd, std::nullopt},
      {"after a wide character and an emoji", {"ana"}, "日本👍 @a", kEnd, "日本👍 @ana"},
  };
  for (const TabCase& c : cases) {
    Completion completion("me");
    for (const auto& alias : c.seen) completion.Saw(alias);
    const std::size_t cursor = c.cursor == kEnd ? c.text.size() : c.cursor;
    const auto edit = completion.Tab(c.text, cursor);
    if (!c.result) {
      EXPECT_FALSE(edit) << c.what;
      continue;
    }
    ASSERT_TRUE(edit) << c.what;
    EXPECT_EQ(applied(c.text, *edit), *c.result) << c.what;
    EXPECT_EQ(edit->from + edit->text.size(), c.result->size() - (c.text.size() - cursor))
        << c.what << ": the cursor goes after the completion";
  }
}

TEST(Completion, RepeatedTabsCycleAndAnyOtherKeyEndsTheCycle) {
  Completion completion("me");
  completion.Saw("alice");
  completion.Saw("bob");
  completion.Saw("alan");

  std::string text = "@al";
  auto tab = [&](bool back = false) {
    const auto edit = completion.Tab(text, text.size(), back);
    if (edit) text = applied(text, *edit);
    return edit.has_value();
  };
  ASSERT_TRUE(tab());
  EXPECT_EQ(text, "@alan");
  ASSERT_TRUE(tab());
  EXPECT_EQ(text, "@alice");
  ASSERT_TRUE(tab());
  EXPECT_EQ(text, "@alan") << "back to the first";
  ASSERT_TRUE(tab(true));
  EXPECT_EQ(text, "@alice") << "Shift+Tab steps back";

  // A new speaker does not reorder a cycle under way.
  completion.Saw("alba");
  ASSERT_TRUE(tab());
  EXPECT_EQ(text, "@alan");

  // Another key: the next Tab completes the word as it now is.
  completion.Reset();
  ASSERT_TRUE(tab());
  EXPECT_EQ(text, "@alan") << "alba spoke, but alan is the only one starting with alan";
  completion.Reset();
  text = "@al";
  ASSERT_TRUE(tab());
  EXPECT_EQ(text, "@alba");

  // Shift+Tab with no cycle under way completes nothing.
  completion.Reset();
  EXPECT_FALSE(tab(true));
}

TEST(Completion, CycleAtTheStartKeepsTheColon) {
  Completion completion("me");
  completion.Saw("bob");
  completion.Saw("Bo");
  std::string text = "bo";
  for (const char* want : {"Bo: ", "bob: ", "Bo: "}) {
    const auto edit = completion.Tab(text, text.size());
    ASSERT_TRUE(edit);
    text = applied(text, *edit);
    EXPECT_EQ(text, want);
  }
}

TEST(Completion, TextChangedSinceTheLastTabStartsAfresh) {
  Completion completion("me");
  completion.Saw("alice");
  completion.Saw("alan");
  std::string text = "@al";
  text = applied(text, *completion.Tab(text, text.size()));
  ASSERT_EQ(text, "@alan");
  // Edited without the cycle being told (as by a paste): no candidate is swapped in blindly.
  text = "@alan @ali";
  const auto edit = completion.Tab(text, text.size());
  ASSERT_TRUE(edit);
  EXPECT_EQ(applied(text, *edit), "@alan @alice");
}

TEST(Completion, WhatTheServerNamesIsKeptOnlyWhenItCanBeTyped) {
  Completion completion("me");
  const std::vector<std::string> refused = {
      "",
      "me",  // the user's own alias
      "al\x1b[2Jx",
      "al\nx",
      "al\tx",
      "al\x7fx",
      "al\xc2\x9bx",  // C1 control (CSI)
      "al\xffx",      // not UTF-8
      "al" + std::string(Completion::kMaxAliasBytes, 'x'),
  };
  for (const auto& alias : refused) completion.Saw(alias);
  EXPECT_TRUE(completion.Aliases().empty());
  EXPECT_FALSE(completion.Tab("@", 1));

  completion.Saw("al x");  // blanks are allowed in aliases
  completion.Saw("an");
  completion.Saw("al x");
  EXPECT_EQ(completion.Aliases(), (std::vector<std::string>{"al x", "an"}));
}

TEST(Completion, KeepsTheMostRecentAliases) {
  Completion completion("me");
  for (std::size_t i = 0; i < Completion::kMaxAliases + 10; ++i)
    completion.Saw("u" + std::to_string(i));
  ASSERT_EQ(completion.Aliases().size(), Completion::kMaxAliases);
  EXPECT_EQ(completion.Aliases().front(), "u" + std::to_string(Completion::kMaxAliases + 9));
  EXPECT_EQ(completion.Aliases().back(), "u10");
  completion.Saw("u10");
  EXPECT_EQ(completion.Aliases().front(), "u10");
  EXPECT_EQ(completion.Aliases().size(), Completion::kMaxAliases);
}

}  // namespace
}  // namespace ui
