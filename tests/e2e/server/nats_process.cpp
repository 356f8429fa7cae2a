/*
 * Runs a real nats-server as a child process and talks to it over plain sockets in NATS's text
 * protocol, without a client library. The server's port is learned from its log on the first start
 * and kept, so a restarted server is found at the same address. The publish, flood and request
 * helpers each open a connection of their own through connectNats and build their messages with
 * pub. Failures to start or stop the server are reported as failures of the running test, while
 * the publish and request helpers report theirs through the return value.
 */
#include "nats_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace servertest {
namespace {

using namespace std::chrono_literals;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `needle` arrived; false on error or after 10 s.
bool readUntil(int fd, std::string& got, std::string_view needle) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  // Searches all that has been gathered, so a needle split over two reads is found, and one
  // already in `got` needs no read.
  while (got.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the deadline be checked even when nothing arrives.
    if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 200) < 0) return false;
    if ((p.revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// One PUB, its reply subject left out when empty.
std::string pub(std::string_view subject, std::string_view reply, std::string_view payload) {
  // Gives "PUB a 2\r\nhi\r\n" for subject a and payload hi. The byte count delimits the payload,
  // which may therefore contain line ends itself.
  std::string out = "PUB ";
  out += subject;
  if (!reply.empty()) (out += ' ') += reply;
  out += ' ';
  out += std::to_string(payload.size());
  out += "\r\n";
  out += payload;
  out += "\r\n";
  return out;
}

// A client connection to NATS on 127.0.0.1:port, its INFO read and CONNECT sent; -1 when
// that fails.
int connectNats(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string info;
  // NATS speaks first, so INFO is awaited before CONNECT goes out. With verbose off it does not
  // answer each command with +OK.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !readUntil(fd, info, "\r\n") ||
      !sendAll(fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string NatsServerPath() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::filesystem::path candidate =
          std::filesystem::path(std::string(rest.substr(0, colon))) / "nats-server";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      // The last entry has no colon after it; substr above has already taken it whole.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Debian installs it in /usr/sbin, which is not on every user's PATH.
  if (::access("/usr/sbin/nats-server", X_OK) == 0) return "/usr/sbin/nats-server";
  ADD_FAILURE() << "nats-server is not installed: run scripts/install-deps";
  return "nats-server";
}

NatsServer::NatsServer(std::vector<std::string> extra_args, bool jetstream)
    : extra_(std::move(extra_args)), jetstream_(jetstream) {
  // Start is a separate void function because ASSERT_ macros return from their function, which a
  // constructor does not allow.
  Start();
}

NatsServer::~NatsServer() {
  if (process_) Stop();
}

void NatsServer::Start() {
  testsupport::Spawn spawn;
  spawn.program = NatsServerPath();
  // Port -1 makes nats-server pick a free one; later starts pass the number read from the log
  // below.
  spawn.args = {"-a", "127.0.0.1", "-p", std::to_string(port_)};
  if (jetstream_) spawn.args.insert(spawn.args.end(), {"-js", "-sd", store_.Path()});
  spawn.args.insert(spawn.args.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<testsupport::Process>(spawn);
  const bool ready = process_->WaitForErr("Server is ready", 30s);
  ASSERT_TRUE(ready) << process_->Err();
  std::smatch m;
  const std::string err = process_->Err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(client connections on 127\.0\.0\.1:(\d+))")))
      << err;
  port_ = std::stoi(m[1]);
}

void NatsServer::Stop() {
  process_->Signal(SIGCONT);  // a frozen one would not see the SIGTERM
  process_->Signal(SIGTERM);
  EXPECT_TRUE(process_->Wait(30s)) << "nats-server did not stop";
  process_.reset();
}

void NatsServer::Freeze() {
  // Needs a running server: process_ is null after Stop.
  process_->Signal(SIGSTOP);
}

void NatsServer::Resume() {
  process_->Signal(SIGCONT);
}

bool NatsPublish(int port, std::string_view subject, std::string_view payload) {
  const int fd = connectNats(port);
  if (fd < 0) return false;
  std::string got;
  const bool ok =
      sendAll(fd, pub(subject, "", payload) + "PING\r\n") && readUntil(fd, got, "PONG\r\n");
  ::close(fd);
  return ok;
}

NatsFlood::NatsFlood(int port, std::string subject, std::string payload) {
  fd_ = connectNats(port);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot publish to NATS on port " << port;
    return;
  }
  constexpr int kBatch = 256;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += pub(subject, "", payload);
  // Started last, once fd_ is set. sent_ grows by 256 only after a whole batch went out, so a
  // batch cut short is not counted.
  thread_ = std::jthread([this, batch = std::move(batch)](std::stop_token stop) {
    while (!stop.stop_requested() && sendAll(fd_, batch)) sent_ += kBatch;
  });
}

NatsFlood::~NatsFlood() {
  thread_.request_stop();
  // Ends a send that NATS holds back.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, so the thread cannot send on a descriptor number that has been
  // reused.
  if (fd_ >= 0) ::close(fd_);
}

std::string NatsRequest(int port, std::string_view subject, std::string_view payload) {
  const int fd = connectNats(port);
  if (fd < 0) return {};
  // The subscription goes first, so that the inbox exists before a reply can come.
  const std::string out = "SUB _INBOX.test 1\r\n" + pub(subject, "_INBOX.test", payload);
  std::string got;
  std::string reply;
  // The reply's head, then its payload up to the next line end.
  if (sendAll(fd, out) && readUntil(fd, got, "MSG _INBOX.test") && readUntil(fd, got, "}\r\n"))
    reply = got.substr(got.find("MSG _INBOX.test"));
  ::close(fd);
  // Holds the MSG line as well as the payload. A reply without a closing brace at a line end runs
  // into the time-out and gives an empty string.
  return reply;
}

}  // namespace servertest
