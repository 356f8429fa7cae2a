// Web addresses in message bodies: which are linked, and where they sit in the chat line.
#include "ui/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/markup.hpp"
#include "ui/markup.hpp"

namespace ui {
namespace {

// The addresses FindUrls finds, as text.
std::vector<std::string> urls(std::string_view body) {
  std::vector<std::string> out;
  for (const UrlSpan& u : FindUrls(body)) out.emplace_back(body.substr(u.from, u.to - u.from));
  return out;
}

TEST(FindUrls, RunToTheNextBlankAndHoldOnlyPrintableAscii) {
  using V = std::vector<std::string>;
  const struct {
    std::string body;
    V found;
  } cases[] = {
      {"no address here", {}},
      {"see https://a.example/x?y=1 and http://b.example",
       {"https://a.example/x?y=1", "http://b.example"}},
      {"HTTPS://Up.Example/Case", {"HTTPS://Up.Example/Case"}},
      {"(http://a.example/p) done.", {"http://a.example/p)"}},
      {"ends at a tab\thttp://a.example\tor\nhttp://b.example\r\n",
       {"http://a.example", "http://b.example"}},
      {"http://[::1]:8080/[red]", {"http://[::1]:8080/[red]"}},
      {"a:http://a.example", {"http://a.example"}},
      // Not addresses: no host, another scheme, a scheme that only ends in http.
      {"http:// https://", {}},
      {"ftp://a.example ws://b.example", {}},
      {"xhttp://a.example git+https://b.example", {}},
      // Anything else inside: not linked at all, not even the part before it.
      {"http://a.example/\x1b]8;;evil\x1b\\ ok", {}},
      {"http://a.example/\x07x", {}},
      {"http://a.example/\x7f", {}},
      {"http://a.example/\"onclick", {}},
      {"http://a.example/'x' https://b.example/", {"https://b.example/"}},
      {"http://b\xc3\xbc"
       "cher.example/",
       {}},
      {"http://a.example/\xff", {}},
      {"http://a.example/\x1bhttp://b.example/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    EXPECT_EQ(urls(c.body), c.found);
  }
}

TEST(BodyLinks, PlacedOnTheAddressesInTheChatLine) {
  const ClockTime at{9, 5};
  const struct {
    std::string body;
    bool mentioned;
  } cases[] = {
      {"two: https://a.example/[x] and http://b.example/c", false},
      {"@bob look https://a.example/[red]] [x] http://b.example", true},
      {"[red]http://a.example[-] https://b.example/[[x]]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string line = format("alice", c.body, false, c.mentioned, at);
    const auto links = BodyLinks(line, c.body, c.mentioned);
    const auto found = FindUrls(c.body);
    ASSERT_EQ(links.size(), found.size());
    ASSERT_FALSE(links.empty());
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::string_view url =
          std::string_view(c.body).substr(found[i].from, found[i].to - found[i].from);
      EXPECT_EQ(links[i].target, url);
      // The markup at the link shows exactly the address.
      EXPECT_EQ(tui::ShownText(line.substr(links[i].from, links[i].to - links[i].from)), url);
      if (i > 0) {
        EXPECT_LE(links[i - 1].to, links[i].from);
      }
    }
  }
  EXPECT_TRUE(BodyLinks(format("alice", "no link", false, false, at), "no link", false).empty());
  // A line that is not what format made of the body: nothing rather than a wrong place.
  EXPECT_TRUE(BodyLinks("http://a.example", "see http://a.example", false).empty());
}

}  // namespace
}  // namespace ui
