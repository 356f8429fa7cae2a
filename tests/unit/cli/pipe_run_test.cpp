#include "cli/pipe_run.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

common::Error closeError(int code, const std::string& text) {
  return common::Error::Close(code, "", "websocket: close " + std::to_string(code) + text);
}

// A connection whose server side the test scripts: what it does when the close frame comes,
// whether writes fail, and when the read side ends.
class FakeConnection : public PipeConnection {
 public:
  enum class OnClose { kAnswer1000, kAnswer1001, kDrop, kIgnore };
  explicit FakeConnection(OnClose on_close) : on_close_(on_close) {}

  common::Result<void> Read() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return end_.has_value(); });
    return std::unexpected(*end_);
  }
  void StartText(std::string& text) override {
    std::lock_guard lock(mu_);
    EXPECT_LT(on_its_way_, 2) << "a third message started before the first was written";
    ++on_its_way_;
    messages_.push_back({Clock::now(), text});
    changed_.notify_all();
  }
  common::Result<void> WaitWritten() override {
    std::unique_lock lock(mu_);
    if (on_its_way_ == 0) return {};
    changed_.wait(lock, [&] { return !hold_writes_; });
    --on_its_way_;
    if (write_error_) return std::unexpected(common::Error(*write_error_));
    return {};
  }
  common::Result<void> WriteClose(std::string_view payload) override {
    std::lock_guard lock(mu_);
    close_payload_ = std::string(payload);
    switch (on_close_) {
      case OnClose::kAnswer1000:
        endLocked(closeError(1000, " (normal)"));
        break;
      case OnClose::kAnswer1001:
        endLocked(closeError(1001, " (going away)"));
        break;
      case OnClose::kDrop:
        endLocked(closeError(1006, " (abnormal closure): unexpected EOF"));
        break;
      case OnClose::kIgnore:
        break;
    }
    return {};
  }
  void CloseSocket() override {
    std::lock_guard lock(mu_);
    socket_closed_ = true;
    endLocked(common::Error("use of closed network connection"));
  }

  void End(common::Error error) {
    std::lock_guard lock(mu_);
    endLocked(std::move(error));
  }
  void FailWrites(std::string text) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(text);
  }
  // While held, no write finishes.
  void HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_writes_ = hold;
    changed_.notify_all();
  }
  struct Message {
    Clock::time_point at;
    std::string text;
  };
  bool WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::optional<std::string> ClosePayload() {
    std::lock_guard lock(mu_);
    return close_payload_;
  }
  bool SocketClosed() {
    std::lock_guard lock(mu_);
    return socket_closed_;
  }

 private:
  void endLocked(common::Error error) {
    if (!end_) end_ = std::move(error);
    changed_.notify_all();
  }

  const OnClose on_close_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<common::Error> end_;
  std::optional<std::string> write_error_;
  bool hold_writes_ = false;
  int on_its_way_ = 0;
  std::vector<Message> messages_;
  std::optional<std::string> close_payload_;
  bool socket_closed_ = false;
};

// Pipe mode running on its own thread, fed through a pipe, echoing into a temporary file.
class Running {
 public:
  explicit Running(PipeConnection& conn) {
    EXPECT_EQ(::pipe(fds_), 0);
    echo_ = std::tmpfile();
    thread_ = std::thread([this, &conn] {
      RunPipe(conn, fds_[0], echo_);
      returned_at_ = Clock::now();
    });
  }
  ~Running() {
    EndInput();
    if (thread_.joinable()) thread_.join();
    ::close(fds_[0]);
    std::fclose(echo_);
  }
  void Write(std::string_view text) {
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Waits for RunPipe to return; the time it took from now.
  Clock::duration Join() {
    const auto from = Clock::now();
    thread_.join();
    return returned_at_ - from;
  }
  // What has been echoed so far. Read by offset: moving the stream's position while pipe mode
  // still writes would make it write elsewhere.
  std::string Echo() {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::pread(fileno(echo_), buf, sizeof buf, static_cast<off_t>(text.size()));
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::FILE* echo_ = nullptr;
  std::thread thread_;
  Clock::time_point returned_at_;
};

TEST(PipeRun, ForwardsEchoesAndClosesCleanly) {
  FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
  {
    Running run(conn);
    run.Write("a\r\n\n  \n b \nlast");
    run.EndInput();
    EXPECT_LT(run.Join(), 1s);  // the answer ends the wait, not the 2-second limit
    EXPECT_EQ(run.Echo(), "a\n\n  \n b \nlast\n");
  }
  ASSERT_EQ(conn.Messages().size(), 1u);
  EXPECT_EQ(conn.Messages()[0].text, "a\n b \nlast");
  EXPECT_EQ(conn.ClosePayload(), std::string("\x03\xE8", 2));
  EXPECT_TRUE(conn.SocketClosed());
}

TEST(PipeRun, EmptyInputStillCloses) {
  FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
  {
    Running run(conn);
    run.EndInput();
    run.Join();
    EXPECT_EQ(run.Echo(), "");
  }
  EXPECT_TRUE(conn.Messages().empty());
  EXPECT_EQ(conn.ClosePayload(), std::string("\x03\xE8", 2));
}

TEST(PipeRun, WindowOpensWithTheFirstLine) {
  FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
  Running run(conn);
  const auto first = Clock::now();
  run.Write("a\nb\n");
  ASSERT_TRUE(conn.WaitForMessages(1, 5s));
  const auto sent = conn.Messages()[0];
  EXPECT_EQ(sent.text, "a\nb");
  // Sent when the window closed, not when the input ended (it is still open).
  EXPECT_GE(sent.at - first, 100ms);

  // A steady stream for 1.2 s still goes out window by window.
  const auto stream_start = Clock::now();
  int lines = 0;
  while (Clock::now() - stream_start < 1200ms) {
    run.Write("s" + std::to_string(lines++) + "\n");
    std::this_thread::sleep_for(20ms);
  }
  run.EndInput();
  run.Join();
  const auto messages = conn.Messages();
  // Twelve windows' worth of lines; one message would mean the window was extended.
  EXPECT_GE(messages.size(), 4u);
  std::string joined;
  for (std::size_t i = 1; i < messages.size(); ++i) joined += messages[i].text + "\n";
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += "s" + std::to_string(i) + "\n";
  EXPECT_EQ(joined, expected);
}

TEST(PipeRun, LinesAreTakenWhileOneMessageIsOnItsWayButNotWhileTwoAre) {
  FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
  conn.HoldWrites(true);
  Running run(conn);
  const std::string big(40'000, 'a');
  // The second line sends the first by the size rule; "x" joins the second batch.
  run.Write(big + "\n" + big + "\nx\n");
  ASSERT_TRUE(conn.WaitForMessages(1, 5s));
  const auto deadline = Clock::now() + 5s;
  while (!run.Echo().ends_with("\nx\n") && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(run.Echo(), big + "\n" + big + "\nx\n");
  // The window of the second batch closes: its message follows the first one, and the input
  // waits until the first one has been written.
  ASSERT_TRUE(conn.WaitForMessages(2, 5s));
  run.Write("y\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.Echo(), big + "\n" + big + "\nx\n");
  EXPECT_EQ(conn.Messages().size(), 2u);
  conn.HoldWrites(false);
  ASSERT_TRUE(conn.WaitForMessages(3, 5s));
  run.EndInput();
  run.Join();
  EXPECT_EQ(run.Echo(), big + "\n" + big + "\nx\ny\n");
  const auto messages = conn.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, big);
  EXPECT_EQ(messages[1].text, big + "\nx");
  EXPECT_EQ(messages[2].text, "y");
}

TEST(PipeRun, ServerThatIgnoresTheCloseIsWaitedForTwoSeconds) {
  FakeConnection conn(FakeConnection::OnClose::kIgnore);
  Running run(conn);
  run.Write("x\n");
  run.EndInput();
  const auto waited = run.Join();
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(conn.SocketClosed());
}

// The failures end the process: each runs in a child of the test.
class PipeRunDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PipeRunDeathTest, EndOfConnectionWhileInputIsOpen) {
  EXPECT_EXIT(
      {
        FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
        Running run(conn);
        run.Write("a\n");
        std::this_thread::sleep_for(50ms);
        conn.End(common::Error::Close(1000, "bye", "websocket: close 1000 (normal): bye"));
        run.Join();
      },
      testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} connection closed: websocket: close 1000 \(normal\): bye)"
      "\n$");
}

TEST_F(PipeRunDeathTest, AnswersOtherThan1000AfterTheClose) {
  const struct {
    FakeConnection::OnClose on_close;
    const char* text;
  } cases[] = {
      {FakeConnection::OnClose::kAnswer1001,
       R"(connection closed: websocket: close 1001 \(going away\))"
       "\n$"},
      {FakeConnection::OnClose::kDrop,
       R"(connection closed: websocket: close 1006 \(abnormal closure\): unexpected EOF)"
       "\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          FakeConnection conn(c.on_close);
          Running run(conn);
          run.Write("a\n");
          run.EndInput();
          run.Join();
        },
        testing::ExitedWithCode(1), c.text);
  }
}

TEST_F(PipeRunDeathTest, FailedBatchWrite) {
  // The reader still runs a second later: the write error is the reason.
  const auto start = Clock::now();
  EXPECT_EXIT(
      {
        FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
        conn.FailWrites("write: broken pipe");
        Running run(conn);
        run.Write("a\n");
        run.EndInput();
        run.Join();
      },
      testing::ExitedWithCode(1),
      R"( connection closed: write: broken pipe)"
      "\n$");
  EXPECT_GE(Clock::now() - start, 1s);

  // The reader ends within the grace period: its error is the reason.
  EXPECT_EXIT(
      {
        FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
        conn.FailWrites("write: broken pipe");
        Running run(conn);
        run.Write("a\n");
        run.EndInput();
        std::this_thread::sleep_for(300ms);
        conn.End(common::Error("read: connection reset by peer"));
        run.Join();
      },
      testing::ExitedWithCode(1),
      R"( connection closed: read: connection reset by peer)"
      "\n$");
}

TEST_F(PipeRunDeathTest, InputReadErrorAfterLines) {
  // The echo goes to a file the parent reads afterwards. The child runs this test again from
  // its start, so the name cannot be random: it follows the test binary, one per build.
  const std::string path = std::filesystem::read_symlink("/proc/self/exe").string() + ".echo";
  std::filesystem::remove(path);
  EXPECT_EXIT(
      {
        // A Unix socket fails with ECONNRESET once its peer has gone with data unread.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(3);
        std::FILE* echo = std::fopen(path.c_str(), "w");
        FakeConnection conn(FakeConnection::OnClose::kAnswer1000);
        std::thread run([&] { RunPipe(conn, sv[1], echo); });
        (void)::write(sv[0], "one\ntwo\n", 8);
        std::this_thread::sleep_for(100ms);
        (void)::write(sv[1], "x", 1);
        ::close(sv[0]);
        run.join();
      },
      testing::ExitedWithCode(1),
      R"( error reading input: Connection reset by peer)"
      "\n$");
  std::ifstream echoed(path);
  std::stringstream text;
  text << echoed.rdbuf();
  EXPECT_EQ(text.str(), "one\ntwo\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace cli
