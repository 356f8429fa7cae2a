// One huge chat line from the server: the real binary on a pseudo-terminal against the test
// server. It shows, the client's memory stays within a small multiple of the line, and the
// lines after it follow promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocators and shadow memory say nothing about the program's.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// A field of /proc/PID/status, in bytes.
long long statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return -1;
}

TEST(FullScreenHugeLine, TenMegabytesShowWithinTheMemoryBoundAndTheNextLineFollows) {
  testsupport::WsServer server;
  testsupport::TempDir home;
  testsupport::PtyProcess client(testsupport::Spawn{.program = testsupport::MurmurinoPath(),
                                                    .args = {"--server", server.Address(), "--room",
                                                             "dev", "--alias", "bob", "--no-tls"},
                                                    .env = {{"TERM", "xterm-256color"},
                                                            {"XDG_CONFIG_HOME", home.Path()},
                                                            {"HOME", home.Path()}}},
                                 80, 24);
  auto session = server.NextSession(20s);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(client.WaitForOutput("mention someone", 20s)) << client.Output();
  const long long before = statusBytes(client.Pid(), "VmRSS");

  // Words, with tag-shaped pieces among them that the pane must show as written.
  std::string line = "alice: ";
  constexpr std::size_t kSize = 10 << 20;
  line.reserve(kSize + 64);
  while (line.size() < kSize) line += "lorem [red] ipsum dolor sit amet ";
  line += "HUGE-END";
  client.ClearOutput();
  session->SendText(line);
  session->SendText("carol: the next line");
  ASSERT_TRUE(client.WaitForOutput("HUGE-END", 120s));
  const auto shown = Clock::now();
  // Generous for the sanitizer builds on a loaded machine; bench/ui/huge_line_bench measures.
  ASSERT_TRUE(client.WaitForOutput("the next line", 30s));
  const auto next = Clock::now() - shown;
  EXPECT_NE(client.Output().find("[red]"), std::string::npos) << "tags show as written";

  const long long peak = statusBytes(client.Pid(), "VmHWM");
  if (kMemoryMeasurable) {
    EXPECT_LE(peak - before, 4 * static_cast<long long>(line.size()) + (40 << 20))
        << "peak " << peak << " bytes, " << before << " before the line";
  }
  RecordProperty("peak_rss_bytes", std::to_string(peak));
  RecordProperty(
      "next_line_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(next).count()));

  // The pane still pages through it, and Ctrl+C ends the window as always.
  client.Write("\x1b[5~");
  client.Write("\x03");
  EXPECT_EQ(client.Wait(20s), 0);
}

}  // namespace
