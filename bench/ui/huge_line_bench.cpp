// One huge received chat line, end to end: the built murmurino in a pseudo-terminal against the
// test WebSocket server sends "alice: " and a body of N MB of words, then a short line. Reports
// how long until the huge line's end is on screen and until the next line is, and the client's
// peak resident memory (VmHWM) against the line's size. The whole path counts: the connection's
// read buffer, Print (split, mention test, format), the update and the pane.
//   huge_line_bench [--mb N[,N...]] [--size COLSxROWS] [--tls]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/PID/status in kB.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string hugeBody(std::size_t bytes) {
  static const char* const words[] = {"lorem",       "ipsum",      "dolor", "sit", "amet", "[red]",
                                      "consectetur", "adipiscing", "elit",  "sed", "do"};
  std::string body;
  body.reserve(bytes + 16);
  std::size_t i = 0;
  while (body.size() < bytes) {
    body += words[i++ % std::size(words)];
    body += ' ';
  }
  body.resize(bytes);
  body += "HUGE-END";
  return body;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void runOnce(std::size_t mb, int cols, int rows, bool tls) {
  std::unique_ptr<testsupport::WsServer> server;
  if (tls) {
    const auto key = testsupport::Key::GenerateEc();
    const auto cert = testsupport::IssueSelfSigned(
        key, {.common_name = "localhost", .ip_addresses = {"127.0.0.1"}});
    server =
        std::make_unique<testsupport::WsServer>(testsupport::TlsIdentity{cert.Pem(), key.Pem()});
  } else {
    server = std::make_unique<testsupport::WsServer>();
  }
  testsupport::TempDir home;
  testsupport::Spawn spawn{
      .program = testsupport::MurmurinoPath(),
      .args = {"--server", server->Address(), "--room", "dev", "--alias", "bob"},
      .env = {{"TERM", "xterm-256color"},
              {"XDG_CONFIG_HOME", home.Path()},
              {"HOME", home.Path()},
              {"NO_COLOR", std::nullopt}}};
  if (!tls) spawn.args.push_back("--no-tls");
  testsupport::PtyProcess client(spawn, cols, rows);
  auto session = server->NextSession(20s);
  if (!session || !client.WaitForOutput("mention someone", 20s)) {
    std::fprintf(stderr, "the client did not start\n");
    std::exit(1);
  }
  const long before = statusKb(client.Pid(), "VmRSS");
  const std::string line = "alice: " + hugeBody(mb << 20);
  const double size = static_cast<double>(line.size());
  client.ClearOutput();
  const auto start = Clock::now();
  session->SendText(line);
  session->SendText("carol: the-next-line");
  const bool shownHuge = client.WaitForOutput("HUGE-END", 600s);
  const auto huge = Clock::now();
  const bool shownNext = client.WaitForOutput("the-next-line", 600s);
  const auto next = Clock::now();
  const long hwm = statusKb(client.Pid(), "VmHWM");
  for (int i = 0; i < 5; ++i) session->SendText("dave: line " + std::to_string(i) + " after");
  client.WaitForOutput("line 4 after", 60s);
  std::this_thread::sleep_for(200ms);
  const long after = statusKb(client.Pid(), "VmRSS");
  client.Write("\x03");
  client.Wait(20s);
  const double lineMb = size / 1048576.0;
  std::printf(
      "%4zu MB %s %dx%d  huge line shown %s%.2f s, next line %s%.2f s later  "
      "RSS before %.1f MB, peak %.1f MB (%.2fx the line; (peak - 40 MB)/line %.2f), after %.1f "
      "MB\n",
      mb, tls ? "tls  " : "plain", cols, rows, shownHuge ? "" : "NOT ", seconds(huge - start),
      shownNext ? "" : "NOT ", seconds(next - huge), static_cast<double>(before) / 1024.0,
      static_cast<double>(hwm) / 1024.0, static_cast<double>(hwm) / 1024.0 / lineMb,
      (static_cast<double>(hwm) / 1024.0 - 40.0) / lineMb, static_cast<double>(after) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10, 100};
  int cols = 80;
  int rows = 24;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mb" && i + 1 < argc) {
      sizes.clear();
      std::stringstream s(argv[++i]);
      std::string item;
      while (std::getline(s, item, ',')) sizes.push_back(std::stoul(item));
    } else if (a == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &cols, &rows);
    } else if (a == "--tls") {
      tls = true;
    } else {
      std::fprintf(stderr, "usage: huge_line_bench [--mb N[,N...]] [--size COLSxROWS] [--tls]\n");
      return 2;
    }
  }
  for (const std::size_t mb : sizes) runOnce(mb, cols, rows, tls);
}
