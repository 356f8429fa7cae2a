/*
 * Sends state messages to the service manager over a Unix datagram socket. Each Send opens a
 * socket, sends one datagram and closes it again, so no descriptor is held between calls; with an
 * empty socket name it succeeds without doing anything.
 */
#include "server/ops/notify.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/quote.hpp"

namespace server::ops {

Notifier Notifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return Notifier(socket != nullptr ? socket : "");
}

common::Result<void> Notifier::Send(std::string_view state) const {
  if (socket_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name needs at least one character after its "/" or "@", and one byte of sun_path is kept
  // free for the terminator.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() < 2 ||
      socket_.size() > sizeof addr.sun_path - 1)
    return common::Fail("NOTIFY_SOCKET " + common::Quote(socket_) +
                        " is not a Unix socket address");
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a zero byte and is as long as given, without a terminator.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  // The length counts the terminator for paths only: "/run/x" adds 7 bytes to the offset, "@x"
  // adds 2.
  if (socket_[0] == '@')
    addr.sun_path[0] = '\0';
  else
    len += 1;

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(fmt::format("notify socket: {}", std::strerror(errno)));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  // Saved first, since close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0)
    return common::Fail(
        fmt::format("notifying the service manager at {}: {}", socket_, std::strerror(err)));
  return {};
}

common::Result<void> Notifier::Reloading() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto usec = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return Send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

}  // namespace server::ops
