// The upgrade request's target, form-decoded.
#include "server/wire/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace server::wire {
namespace {

TEST(Query, DecodesFormEncodedParameters) {
  struct Case {
    std::string target;
    std::optional<JoinQuery> want;
  };
  // Splitting comes before decoding, so an escaped & stays inside its value. The first of two
  // equal names wins, unknown names are ignored and missing ones leave an empty string. A byte
  // such as FF passes without a UTF-8 check, but a cut or non-hex escape fails the whole target.
  const std::vector<Case> cases = {
      {"/ws?alias=alice&room=local", JoinQuery{"/ws", "alice", "local", false}},
      {"/ws?alias=alice&mode=pipe&room=local", JoinQuery{"/ws", "alice", "local", true}},
      {"/ws?alias=Ann+Lee&room=dev+ops", JoinQuery{"/ws", "Ann Lee", "dev ops", false}},
      {"/ws?alias=zo%C3%AB&room=c%2B%2B+%26+co", JoinQuery{"/ws", "zo\xC3\xAB", "c++ & co", false}},
      {"/ws?alias=&room=a%2Fb%3Fc%3Dd%23e", JoinQuery{"/ws", "", "a/b?c=d#e", false}},
      {"/ws?alias=a&alias=b&room=r&x=y", JoinQuery{"/ws", "a", "r", false}},
      {"/ws?alias=%ff", JoinQuery{"/ws", "\xff", "", false}},
      {"/ws", JoinQuery{"/ws", "", "", false}},
      {"/ws?alias=%4", std::nullopt},
      {"/ws?alias=%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseTarget(c.target);
    // Stops the test on a mismatch, so past the next line both sides hold a value and may be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.target;
    EXPECT_EQ(got->alias, c.want->alias) << c.target;
    EXPECT_EQ(got->room, c.want->room) << c.target;
    EXPECT_EQ(got->pipe, c.want->pipe) << c.target;
  }
}

}  // namespace
}  // namespace server::wire
