// The line reader: tolerant trimming, first match, the line limit, and input in any pieces.
#include "tlstrust/known_servers_reader.hpp"

#include <gtest/gtest.h>

namespace tlstrust {
namespace {

using Status = KnownServersReader::Status;

// One file content and the outcome expected after the whole text was fed and Finish() called. A
// final kReading means that no line matched, and value is then empty, as it is with kLineTooLong.
struct Case {
  const char* name;
  std::string text;
  Status status;
  std::string value;
};

// Has the shape of a real fingerprint: 32 digest bytes make 43 characters of unpadded base64. The
// reader does not insist on that shape, as the cases with the value "v" show.
std::string fp(char c) {
  return "SHA256:" + std::string(43, c);
}

const std::string kAddr = "localhost:7347";

// The limit cases count the bytes before the line feed, ahead of trimming: 65535 pass, while 65535
// and a carriage return make 65536 and fail. Trimming also comes before the split at the first
// blank, so an address followed by a single blank has no value and does not match.
std::vector<Case> cases() {
  return {
      {"empty", "", Status::kReading, ""},
      {"match", kAddr + " " + fp('A') + "\n", Status::kFound, fp('A')},
      {"last line without line feed", "x:1 y\n" + kAddr + " " + fp('A'), Status::kFound, fp('A')},
      {"first match wins", kAddr + " " + fp('A') + "\n" + kAddr + " " + fp('B') + "\n",
       Status::kFound, fp('A')},
      {"carriage returns and outer white space", "\t " + kAddr + " " + fp('A') + " \u00a0\r\n",
       Status::kFound, fp('A')},
      {"two blanks keep the second in the value", kAddr + "  " + fp('A') + "\n", Status::kFound,
       " " + fp('A')},
      {"a remark stays in the value", kAddr + " " + fp('A') + " old\n", Status::kFound,
       fp('A') + " old"},
      {"tab is not the separator", kAddr + "\t" + fp('A') + "\n", Status::kReading, ""},
      {"case matters", "LOCALHOST:7347 " + fp('A') + "\n", Status::kReading, ""},
      {"hash disables a line", "#" + kAddr + " " + fp('A') + "\n", Status::kReading, ""},
      {"address alone", kAddr + "\n" + kAddr + " \n", Status::kReading, ""},
      {"other addresses and blank lines", "\n\nlocalhost:7348 " + fp('A') + "\n\n",
       Status::kReading, ""},
      {"longest line is fine", std::string(65535, 'x') + "\n" + kAddr + " v\n", Status::kFound,
       "v"},
      {"line of 65535 bytes then a carriage return is too long",
       std::string(65535, 'x') + "\r\n" + kAddr + " v\n", Status::kLineTooLong, ""},
      {"too long before the match", std::string(65536, 'x') + "\n" + kAddr + " v\n",
       Status::kLineTooLong, ""},
      {"too long after the match is never read", kAddr + " v\n" + std::string(70000, 'x'),
       Status::kFound, "v"},
      {"too long last line without line feed", std::string(65536, 'x'), Status::kLineTooLong, ""},
      {"longest last line without line feed", std::string(65535, 'x'), Status::kReading, ""},
  };
}

TEST(KnownServersReader, Lines) {
  for (const Case& c : cases()) {
    KnownServersReader whole(kAddr);
    whole.Feed(c.text);
    // Finish() comes before value() because a last line without a line feed is complete only once
    // the reader knows that no more bytes follow.
    EXPECT_EQ(whole.Finish(), c.status) << c.name;
    EXPECT_EQ(whole.value(), c.value) << c.name;
  }
}

// Where the reads split the file never matters.
TEST(KnownServersReader, AnyPieces) {
  for (const Case& c : cases()) {
    // Pieces of one byte put a boundary between carriage return and line feed and inside the
    // two-byte no-break space. A piece of 65536 takes the longest permitted line and its line feed
    // in one go.
    for (std::size_t piece : {1u, 2u, 7u, 4096u, 65536u}) {
      KnownServersReader reader(kAddr);
      // The loop goes on feeding after a match or a line that is too long, so later pieces must
      // leave a settled result alone. For the empty text it feeds nothing, and Finish() meets an
      // untouched reader.
      for (std::size_t pos = 0; pos < c.text.size(); pos += piece) {
        reader.Feed(std::string_view(c.text).substr(pos, piece));
      }
      EXPECT_EQ(reader.Finish(), c.status) << c.name << " in pieces of " << piece;
      EXPECT_EQ(reader.value(), c.value) << c.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tlstrust
