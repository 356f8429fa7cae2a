/*
 * Checks that a non-empty setting beats the recorded tag, with dev as the fallback.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(Version, SettingThenRecordedTagThenDev) {
  // A recorded "(devel)" counts as no tag, like an empty one.
  const struct {
    const char *setting, *recorded, *want;
  } cases[] = {
      {"v0.1.0", "v0.0.9", "v0.1.0"},
      {"", "v0.2.0", "v0.2.0"},
      {"", "(devel)", "dev"},
      {"", "", "dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choose(c.setting, c.recorded), c.want);
  // Must change together with that default.
  EXPECT_EQ(String(), "v0.1.0");  // this build's default setting
}

}  // namespace
}  // namespace version
