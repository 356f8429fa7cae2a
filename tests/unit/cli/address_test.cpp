/*
 * Checks NormalizeAddress against a table: an address that already splits into host and port comes
 * back unchanged, even with an empty or non-numeric port, and anything else gets port 7347, with
 * brackets put around a host that contains a colon.
 */
#include "cli/address.hpp"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(Address, NormalizesLikeTheServerFlagPromises) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"localhost:7347", "localhost:7347"},
      {"localhost", "localhost:7347"},
      {"localhost:443", "localhost:443"},
      {"192.0.2.10", "192.0.2.10:7347"},
      {"[192.0.2.10]", "192.0.2.10:7347"},
      {"::1", "[::1]:7347"},
      {"[::1]", "[::1]:7347"},
      {"[::1", "[::1]:7347"},
      {"[::1]:443", "[::1]:443"},
      {"fe80::1", "[fe80::1]:7347"},
      {"localhost:", "localhost:"},
      {"localhost:abc", "localhost:abc"},
      {"", ":7347"},
      {"Chat.Example.COM", "Chat.Example.COM:7347"},  // no case folding
      {"[[::1]]:443", "[::1]]:443]:7347"},            // a second "[": not host:port
      {"[a]b]:1", "[a]b]:1]:7347"},                   // brackets only trimmed at the ends
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace cli
