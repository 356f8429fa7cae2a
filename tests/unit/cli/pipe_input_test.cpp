/*
 * Feeds InputReader from pipes, a file, a socket and a directory and compares the lines that come
 * out of its steps. The blocking tests share readAll, which checks each step as it goes and
 * returns the lines with the final error; readThroughPipe puts a writer thread in front of it.
 * Reads that may not wait are tested step by step on a bare reader.
 */
#include "cli/pipe_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace cli {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Reads `fd` to the end as pipe mode does, checking on the way that a step holds only complete
// lines and stays within one buffer unless a line is longer.
Read readAll(int fd) {
  InputReader reader(fd);
  Read got;
  for (;;) {
    const InputReader::Step step = reader.Read();
    // Only the last step may hold a line without its line feed.
    if (!step.end && !step.lines.empty()) {
      EXPECT_EQ(step.lines.back(), '\n');
    }
    bool long_line = false;
    ForEachLine(step.lines, [&](std::string_view line, bool terminated) {
      // A line of kBufferSize bytes already counts as long, since its line feed no longer fits in
      // the buffer with it.
      long_line = long_line || line.size() >= InputReader::kBufferSize;
      if (terminated) {
        // The flag speaks of the byte right behind the view. In "a\r\n" the byte behind "a" is the
        // carriage return, so that line may not claim it.
        EXPECT_EQ(line.data()[line.size()], '\n');
      }
      got.lines.emplace_back(line);
    });
    if (!long_line) {
      EXPECT_LE(step.lines.size(), InputReader::kBufferSize);
    }
    // The last step may still carry lines, so the loop ends only after they are collected.
    if (step.end) {
      got.error = step.error;
      return got;
    }
  }
}

// Reads `input` through a pipe written by another thread in pieces of `piece` bytes.
Read readThroughPipe(const std::string& input, std::size_t piece = 1000) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited number of bytes, so writing a large input before reading would block
  // for good; the writer needs its own thread. Its close is what lets readAll see the end.
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::string_view part = std::string_view(input).substr(at, piece);
      EXPECT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    ::close(fds[1]);
  });
  Read got = readAll(fds[0]);
  writer.join();
  ::close(fds[0]);
  return got;
}

TEST(PipeInput, LineEnds) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // Carriage returns directly before the line end all go, also at the end of the input: "a\r\r\n"
  // gives "a" and "last\r" gives "last". One elsewhere stays.
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\r\n", {"a"}},
      {"a\r\r\n", {"a"}},
      {"\r\n", {""}},
      {"a\n\r\n", {"a", ""}},
      {"a\rb\r\n", {"a\rb"}},
      {"\rfront\n", {"\rfront"}},
      {"last", {"last"}},
      {"x\nlast\r", {"x", "last"}},
      {"\r", {""}},
      {" keep \t\n", {" keep \t"}},
  };
  for (const Case& c : cases) {
    // One byte at a time, a carriage return and its line feed can arrive in different reads.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}}) {
      const Read got = readThroughPipe(c.input, piece);
      EXPECT_EQ(got.lines, c.lines) << testing::PrintToString(c.input) << " piece " << piece;
      EXPECT_FALSE(got.error);
    }
  }
}

TEST(PipeInput, LinesLongerThanTheBufferComeWhole) {
  const std::string big(100'000, 'L');
  // With its line feed this line is one byte more than the buffer; edge.substr(1) with its own
  // fills it exactly.
  const std::string edge(InputReader::kBufferSize, 'E');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {big + "\nx\n", {big, "x"}},
      {"x\n" + big, {"x", big}},
      {big + "\r\n" + big + "\n", {big, big}},
      {edge + "\n" + edge.substr(1) + "\n", {edge, edge.substr(1)}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{4096}, std::size_t{777}, std::size_t{65536}}) {
      EXPECT_EQ(readThroughPipe(c.input, piece).lines, c.lines) << "piece " << piece;
    }
  }
}

TEST(PipeInput, MixedLengthsAcrossManyReads) {
  // The fixed seed gives the same lengths on every run.
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    const std::size_t n = rng() % 10 == 0 ? rng() % 9000 : rng() % 120;
    std::string line(n, static_cast<char>('a' + i % 26));
    input += line + (i % 7 == 0 ? "\r\n" : "\n");
    lines.push_back(line);
  }
  EXPECT_EQ(readThroughPipe(input, 1500).lines, lines);
}

TEST(PipeInput, ReadThatMayNotWaitTellsPendingAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  InputReader reader(fds[0]);
  EXPECT_TRUE(reader.Read(/*wait=*/false).pending);
  ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
  InputReader::Step step = reader.Read(false);
  EXPECT_FALSE(step.pending);
  EXPECT_EQ(step.lines, "one\n");
  EXPECT_TRUE(reader.Read(false).pending);  // "tw" waits for its line feed
  EXPECT_TRUE(reader.Read(false).pending);
  ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
  EXPECT_EQ(reader.Read(false).lines, "two\n");
  ::close(fds[1]);
  step = reader.Read(false);
  EXPECT_FALSE(step.pending);
  EXPECT_TRUE(step.end);
  ::close(fds[0]);

  // A regular file never waits: no read of it is pending.
  const std::string path = testing::TempDir() + "/pipe_input_regular";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("a\nb", f);
    std::fclose(f);
  }
  const int file = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  InputReader from_file(file);
  // The complete line comes first; "b" is handed out only with the end, when no line feed can
  // follow.
  step = from_file.Read(false);
  EXPECT_FALSE(step.pending);
  EXPECT_EQ(step.lines, "a\n");
  step = from_file.Read(false);
  EXPECT_TRUE(step.end);
  EXPECT_EQ(step.lines, "b");
  ::close(file);
  std::remove(path.c_str());
}

TEST(PipeInput, ReadErrorAfterLines) {
  // A Unix socket whose peer goes away with data unread fails with ECONNRESET, but only after
  // what was sent to it has been read.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string lines = "one\ntwo\npartial";
  ASSERT_EQ(::write(sv[0], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // This byte stays unread at sv[0], so closing that end resets the connection.
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  ::close(sv[0]);
  const Read got = readAll(sv[1]);
  ::close(sv[1]);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", "partial"}));
  EXPECT_EQ(got.error, "Connection reset by peer");

  // A directory opens for reading but reading it fails, which gives an error with no lines before
  // it.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const Read from_dir = readAll(dir);
  ::close(dir);
  EXPECT_TRUE(from_dir.lines.empty());
  EXPECT_EQ(from_dir.error, "Is a directory");
}

}  // namespace
}  // namespace cli
