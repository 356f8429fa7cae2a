/*
 * Checks that one percent escape is read from the start of a text, with hex digits in either case
 * and anything after it ignored, and that incomplete or non-hex escapes give nullopt.
 */
#include "common/percent.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PercentByte, ReadsOneEscapeAtTheStart) {
  const struct {
    std::string_view in;
    std::optional<unsigned char> want;
  } cases[] = {
      {"%41", 0x41},         {"%c3", 0xC3},        {"%C3rest", 0xC3},   {"%00", 0x00},
      {"%ff", 0xFF},         {"%4", std::nullopt}, {"%", std::nullopt}, {"%zz", std::nullopt},
      {"%4g", std::nullopt}, {"41", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::PercentByte(c.in), c.want) << c.in;
}

}  // namespace
