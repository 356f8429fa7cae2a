/*
 * Blocks on plain IPv4 loopback sockets, so a test can send raw bytes to a server and see exactly
 * what comes back. Get builds a request for Exchange, which connects, sends, reads until close or
 * time-out and closes the socket. Callers of Connect own the descriptor it returns and must close
 * it themselves.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace opstest {

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would kill the whole test
    // binary.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received ReadToEnd(int fd, std::chrono::milliseconds timeout) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    // Recomputed each round, so a peer that trickles bytes can't stretch the deadline. The cast
    // truncates: less than 1 ms left ends the read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return r;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::string out;
  if (SendAll(fd, request)) out = ReadToEnd(fd, timeout).bytes;
  ::close(fd);
  return out;
}

std::string Get(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout) {
  return Exchange(port, "GET " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
                  timeout);
}

// Includes the descriptor opendir itself holds, so compare two counts. Returns 0 if the directory
// can't be opened.
std::size_t OpenFds() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

}  // namespace opstest
