#include "ui/history_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

// The text with the cursor written as "|".
std::string marked(std::string_view text, std::size_t cursor) {
  return std::string(text.substr(0, cursor)) + "|" + std::string(text.substr(cursor));
}

History historyOf(const std::vector<std::string>& sent) {
  History h;
  for (const std::string& text : sent) h.Add(text);
  return h;
}

// Keys as the search gets them: "^R" is Ctrl+R, "BS" Backspace, anything else typed text.
void press(HistorySearch& search, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    if (k == "^R") {
      search.Older();
    } else if (k == "BS") {
      search.Backspace();
    } else {
      search.Type(k);
    }
  }
}

TEST(HistorySearch, Steps) {
  const std::vector<std::string> sent = {"deploy staging", "lunch?", "deploy prod", "hello"};
  struct Case {
    const char* what;
    std::vector<std::string> history;
    std::vector<std::string> keys;
    std::string shown;  // the box, cursor as "|"
    std::string label;
  };
  const Case cases[] = {
      {"nothing typed: the draft", sent, {}, "dra|ft", "search: "},
      {"the newest match", sent, {"deploy"}, "|deploy prod", "search: deploy"},
      {"a character at a time", sent, {"d", "e", "p"}, "|deploy prod", "search: dep"},
      {"Ctrl+R: the next older", sent, {"deploy", "^R"}, "|deploy staging", "search: deploy"},
      {"Ctrl+R past the oldest: the last match stays",
       sent,
       {"deploy", "^R", "^R"},
       "|deploy staging",
       "search (no match): deploy"},
      {"narrowing keeps the match while it holds",
       sent,
       {"dep", "^R", "loy s"},
       "|deploy staging",
       "search: deploy s"},
      {"narrowing goes on to an older message",
       sent,
       {"deploy s"},
       "|deploy staging",
       "search: deploy s"},
      {"narrowing never goes back to a newer one",
       sent,
       {"dep", "^R", "loy p"},
       "|deploy staging",
       "search (no match): deploy p"},
      {"found nowhere: the draft stays", sent, {"zz"}, "dra|ft", "search (no match): zz"},
      {"Backspace widens to where the search stood",
       sent,
       {"deploy s", "BS"},
       "|deploy prod",
       "search: deploy "},
      {"Backspace takes back a character and the Ctrl+Rs after it",
       sent,
       {"dep", "^R", "^R", "BS"},
       "|deploy prod",
       "search: de"},
      {"Backspace out of no match", sent, {"dez", "BS"}, "|deploy prod", "search: de"},
      {"Backspace to nothing: the draft", sent, {"d", "BS", "BS"}, "dra|ft", "search: "},
      {"the last occurrence in a message",
       {"a deploy and deploy"},
       {"deploy"},
       "a deploy and |deploy",
       "search: deploy"},
      {"Ctrl+R skips a message shown already",
       {"deploy", "x", "deploy"},
       {"dep", "^R"},
       "|deploy",
       "search (no match): dep"},
      {"case counts", {"Deploy"}, {"deploy"}, "dra|ft", "search (no match): deploy"},
      {"a line feed in a message", {"one\ntwo"}, {"e\nt"}, "on|e\ntwo", "search: e\nt"},
      {"Backspace takes one character, not one byte",
       {"日本語"},
       {"本語", "BS"},
       "日|本語",
       "search: 本"},
      {"nothing sent yet", {}, {"a"}, "dra|ft", "search (no match): a"},
      {"Ctrl+R with no query and no search before", sent, {"^R"}, "dra|ft", "search: "},
  };
  for (const Case& c : cases) {
    const History history = historyOf(c.history);
    HistorySearch search;
    search.Start(history, "draft", 3);
    press(search, c.keys);
    EXPECT_TRUE(search.Active()) << c.what;
    EXPECT_EQ(marked(search.Text(), search.Cursor()), c.shown) << c.what;
    EXPECT_EQ(search.Label(), c.label) << c.what;
  }
}

TEST(HistorySearch, AcceptKeepsTheMatchCancelGivesBackTheDraft) {
  const History history = historyOf({"deploy staging", "deploy prod", "hello"});
  HistorySearch search;
  search.Start(history, "half", 2);
  press(search, {"deploy", "^R"});
  EXPECT_EQ(search.Accept(), std::optional<std::size_t>(0));
  EXPECT_FALSE(search.Active());
  EXPECT_EQ(search.Draft(), "half");

  search.Start(history, "half", 2);
  EXPECT_EQ(search.Accept(), std::nullopt) << "nothing found: the draft stays";

  search.Start(history, "half", 2);
  press(search, {"hel"});
  search.Cancel();
  EXPECT_FALSE(search.Active());
  EXPECT_EQ(marked(search.Text(), search.Cursor()), "ha|lf");
}

// As in readline: Ctrl+R on an empty query searches for the last query again.
TEST(HistorySearch, CtrlROnAnEmptyQueryRepeatsTheLastSearch) {
  const History history = historyOf({"deploy staging", "deploy prod", "hello"});
  HistorySearch search;
  search.Start(history, "", 0);
  press(search, {"dep"});
  search.Accept();
  search.Start(history, "", 0);
  press(search, {"^R"});
  EXPECT_EQ(search.Label(), "search: dep");
  EXPECT_EQ(marked(search.Text(), search.Cursor()), "|deploy prod");
  press(search, {"^R", "BS"});
  EXPECT_EQ(search.Label(), "search: de") << "taken back a character at a time";
}

}  // namespace
}  // namespace ui
