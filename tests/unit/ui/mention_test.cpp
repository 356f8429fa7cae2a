/*
 * Checks when a chat body counts as mentioning an alias: "@" and the alias in any case, followed
 * by the end of the body or by a character that is neither a word character nor a hyphen. Mention
 * is built once per alias and then asked about many bodies, while mentionPattern shows the regular
 * expression text itself. The later tests cover the edges: folding, quoting, an empty alias,
 * broken UTF-8 and NUL bytes.
 */
#include "ui/mention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

struct Case {
  std::string body;
  bool mentions;
};

// One Mention serves all the cases, so a match must not depend on the bodies tried before it.
void expectAll(std::string_view alias, const std::vector<Case>& cases) {
  const Mention mention(alias);
  for (const auto& c : cases) {
    EXPECT_EQ(mention.Matches(c.body), c.mentions) << "alias " << alias << ", body " << c.body;
  }
}

// Nothing is required before the "@", so "me@bob" counts. A failed candidate does not end the
// search: in "@bobby and @bob" the second one matches.
TEST(Mention, BodiesForBob) {
  expectAll("bob", {
                       {"@bob", true},
                       {"@Bob!", true},
                       {"hi @bob", true},
                       {"ping me@bob now", true},
                       {"thanks @bob.", true},
                       {"@bob's turn", true},
                       {"@bob\u00e9", true},
                       {"@BOB\nok", true},
                       {"@bobby", false},
                       {"@bob-x", false},
                       {"@bob_", false},
                       {"bob", false},
                       {"@bob7", false},
                       {"@bobby and @bob", true},
                       {"@bo", false},
                       {"", false},
                   });
}

// With case folding on, the excluded word characters also take in whatever folds to an ASCII
// letter.
TEST(Mention, KelvinSignAndLongSAreWordCharacters) {
  expectAll("bob", {
                       {"@bob\u212a", false},  // Kelvin sign folds to k
                       {"@bob\u017f", false},  // long s folds to s
                       {"@bob\u212b", true},   // the Angstrom sign is no ASCII word character
                   });
  // Folding also works inside the alias itself.
  expectAll("kiss", {{"@\u212ai\u017fs", true}, {"@KISS", true}, {"@kis", false}});
}

TEST(Mention, UnicodeSimpleCaseFolding) {
  expectAll("\u00e9mile", {{"@\u00c9MILE", true}, {"@\u00e9mile", true}, {"@emile", false}});
}

TEST(Mention, MetacharactersMatchOnlyLiterally) {
  expectAll("a.b", {{"@a.b", true}, {"@axb", false}, {"@A.B!", true}});
  // If one of these were left unquoted, the alias would act as a pattern or fail to compile.
  const std::string all = "\\.+*?()|[]{}^$";
  expectAll(all, {{"@" + all, true}, {"@" + all + "x", false}, {"@\\", false}, {"@", false}});
  expectAll("a+", {{"@a+", true}, {"@aa", false}});
  expectAll("x(y", {{"hey @x(y!", true}, {"@xy", false}});
  expectAll("#-# ;", {{"@#-# ;", true}, {"@#-# ;-", false}});
}

// Hyphen, blank and "#" stay unquoted, as they have no special meaning outside a character class.
TEST(Mention, PatternQuotesExactlyTheFourteenMetacharacters) {
  EXPECT_EQ(mentionPattern("bob"), R"((?i)@bob($|[^\w-]))");
  EXPECT_EQ(mentionPattern("a.b"), R"((?i)@a\.b($|[^\w-]))");
  EXPECT_EQ(mentionPattern("\\.+*?()|[]{}^$"), R"((?i)@\\\.\+\*\?\(\)\|\[\]\{\}\^\$($|[^\w-]))");
  EXPECT_EQ(mentionPattern("a-b c#"), R"((?i)@a-b c#($|[^\w-]))");
  EXPECT_EQ(mentionPattern(""), R"((?i)@($|[^\w-]))");
}

// With no name to match, the character right after the "@" alone decides.
TEST(Mention, EmptyAlias) {
  expectAll("", {{"@", true},
                 {"a @ b", true},
                 {"@!", true},
                 {"@x", false},
                 {"@-", false},
                 {"@_", false},
                 {"no at", false}});
}

// In "@bob\nmore" it is the newline, as a non-word character, that ends the name, not "$".
TEST(Mention, DollarIsTheEndOfTheWholeBody) {
  expectAll("bob", {{"@bob\nmore", true}, {"x\n@bob", true}, {"@bob\r", true}});
}

// Such an alias gives an invalid Mention that answers false even for a body with the same bytes.
TEST(Mention, AliasThatIsNotUtf8NeverMatches) {
  const Mention mention("b\xffob");
  EXPECT_FALSE(mention.Valid());
  EXPECT_FALSE(mention.Matches("@b\xffob"));
  EXPECT_FALSE(mention.Matches("@bob"));
  EXPECT_FALSE(mention.Matches(""));
  EXPECT_TRUE(Mention("bob").Valid());
}

TEST(Mention, BytesThatAreNotUtf8InTheBody) {
  // A stray byte ends the name like any other non-word character.
  expectAll("bob", {{"@bob\xff", true},
                    {"\xff@bob", true},
                    {"@bo\xff", false},
                    {"@bob\xc3", true},
                    {"\xe2\x28@bob-", false}});
}

// The lengths are spelled out because a string built from a plain literal stops at the first NUL.
TEST(Mention, NulBytesAreOrdinaryCharacters) {
  expectAll(std::string("a\0b", 3),
            {{std::string("@a\0b", 4), true}, {std::string("@a\0bc", 5), false}, {"@ab", false}});
  expectAll("bob", {{std::string("@bob\0", 5), true}});
}

}  // namespace
}  // namespace ui
