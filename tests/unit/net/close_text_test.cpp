/*
 * Checks two texts meant for display: the description of a WebSocket close, built from its code
 * and reason, and a form of arbitrary text in which control characters and invalid bytes are
 * spelled out.
 */
#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "net/visible.hpp"

namespace {

TEST(CloseText, RegisteredNamesAndReasons) {
  // 1004 and 4000 have no name here, so the parentheses are dropped; an empty reason drops the
  // colon too.
  const std::tuple<int, std::string, std::string> cases[] = {
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1000, "", "websocket: close 1000 (normal)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {1004, "", "websocket: close 1004"},
      {4000, "custom", "websocket: close 4000: custom"},
  };
  for (const auto& [code, reason, text] : cases) EXPECT_EQ(net::CloseText(code, reason), text);
}

TEST(Visible, EscapesControlsAndKeepsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"bye", "bye"},
      {"room is full", "room is full"},
      {"zoë 日本 🎉", "zoë 日本 🎉"},
      {"back\\slash", "back\\slash"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"a\rb\bc\nd\te\x7f", "a\\x0db\\x08c\\x0ad\\x09e\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 CSI as UTF-8
      {"\x9b"
       "2J\xff",
       "\\x9b2J\\xff"},  // bytes that are not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::Visible(in), out);
}

}  // namespace
