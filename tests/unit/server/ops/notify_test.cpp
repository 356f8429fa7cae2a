// Readiness reaches a service manager's socket, played here by a datagram socket of the test.
#include "server/ops/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/process.hpp"

namespace server::ops {
namespace {

// A bound Unix datagram socket: a path, or an abstract name when it starts with '@'.
class Manager {
 public:
  // The address length decides which kind of name is bound. A path counts its terminating zero, so
  // "/tmp/a" adds 7 bytes to the offset of sun_path. An abstract name has its '@' replaced by a
  // zero byte and counts exactly its own bytes, so "@ab" adds 3; one more would bind a different
  // name.
  explicit Manager(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~Manager() { ::close(fd_); }

  // The next datagram, or "(none)" after 5 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // The kernel queues datagrams on the bound socket, so a test can send and then read in one
    // thread. The timeout turns a lost message into a failed comparison instead of a hang.
    if (::poll(&p, 1, 5000) != 1) return "(none)";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

TEST(Notifier, SendsEachStateAsOneDatagram) {
  testsupport::TempDir dir;
  const std::string abstract = "@murmurino-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.Path() + "/notify", abstract}) {
    Manager manager(name);
    const Notifier n(name);
    ASSERT_TRUE(n.Enabled());
    ASSERT_TRUE(n.Ready()) << name;
    EXPECT_EQ(manager.Next(), "READY=1");
    ASSERT_TRUE(n.Reloading());
    const std::string reloading = manager.Next();
    // The timestamp changes from run to run, so only the text before it is compared.
    EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    ASSERT_TRUE(n.Stopping());
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    ASSERT_TRUE(n.Send("STATUS=serving 3 rooms"));
    EXPECT_EQ(manager.Next(), "STATUS=serving 3 rooms");
  }
}

TEST(Notifier, ReadsTheSocketFromTheEnvironment) {
  testsupport::TempDir dir;
  const std::string path = dir.Path() + "/notify";
  Manager manager(path);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // The variable is gone again before Ready() runs, so the address has to be picked up here.
  const Notifier n = Notifier::FromEnvironment();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(n.Ready());
  EXPECT_EQ(manager.Next(), "READY=1");

  // Without it, nothing happens and nothing fails.
  const Notifier none = Notifier::FromEnvironment();
  EXPECT_FALSE(none.Enabled());
  // With no socket, Ready() still reports success, so a caller need not ask Enabled() first.
  EXPECT_TRUE(none.Ready());
}

TEST(Notifier, BadSocketsAreErrorsNotCrashes) {
  testsupport::TempDir dir;
  // The first three names are refused as addresses: not absolute, an empty abstract name, and 201
  // bytes, more than sun_path holds. The last is well formed but nobody is bound there, so its
  // error comes from sending.
  const struct {
    std::string socket;
    const char* want;
  } cases[] = {
      {"relative/path", "is not a Unix socket address"},
      {"@", "is not a Unix socket address"},
      {"/" + std::string(200, 'x'), "is not a Unix socket address"},
      {dir.Path() + "/nobody", "notifying the service manager"},
  };
  for (const auto& c : cases) {
    const auto r = Notifier(c.socket).Ready();
    ASSERT_FALSE(r) << c.socket;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace server::ops
