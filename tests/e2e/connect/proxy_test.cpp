// Dials through real proxies (tinyproxy for HTTP CONNECT, microsocks for SOCKS5) started here.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "connect_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using connecttest::Client;
using connecttest::FatalMessage;
using testsupport::WsServer;

// Localhost and loopback literals are never proxied, so a proxied dial needs another name for
// this machine: its host name. /etc/hosts maps it to a loopback address, 127.0.1.1 on Debian,
// 127.0.0.1 elsewhere; the test server listens on every address it resolves to.
struct HostName {
  std::string name;
  std::vector<std::string> addresses;  // numeric, each a loopback address
};

// This machine's name and addresses, or why the name cannot stand in for a remote host.
std::expected<HostName, std::string> loopbackHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return std::unexpected("this machine has no host name");
  HostName host{name, {}};
  if (::strcasecmp(name, "localhost") == 0)
    return std::unexpected("this machine's host name is localhost, which is never proxied");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(name, nullptr, &hints, &res); rc != 0)
    return std::unexpected("this machine's host name " + host.name +
                           " does not resolve: " + ::gai_strerror(rc));
  std::string elsewhere;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "?";
    bool loopback = false;
    if (a->ai_family == AF_INET) {
      const in_addr& in = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      loopback = (ntohl(in.s_addr) >> 24) == 127;
      ::inet_ntop(AF_INET, &in, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      loopback = IN6_IS_ADDR_LOOPBACK(&in6);
      ::inet_ntop(AF_INET6, &in6, text, sizeof text);
    }
    if (loopback)
      host.addresses.emplace_back(text);
    else
      elsewhere += (elsewhere.empty() ? "" : ", ") + std::string(text);
  }
  ::freeaddrinfo(res);
  if (!elsewhere.empty())
    return std::unexpected("this machine's host name " + host.name + " resolves to " + elsewhere +
                           ", not only to loopback addresses, and the tests dial only this "
                           "machine");
  return host;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A proxy on 127.0.0.1, or the output of the last one that never listened.
struct Proxy {
  std::unique_ptr<testsupport::Process> process;
  std::string address;  // empty when it never listened
};

// Starts the proxy `spawn` makes for a port that was free a moment before. Another program may
// take that port first; the proxy then ends at once and is started again on another.
Proxy startProxy(const std::function<testsupport::Spawn(int port)>& spawn) {
  Proxy proxy;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = freePort();
    proxy.process = std::make_unique<testsupport::Process>(spawn(port));
    for (int i = 0; i < 200 && !proxy.process->Wait(0ms); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) {
        proxy.address = "127.0.0.1:" + std::to_string(port);
        return proxy;
      }
      std::this_thread::sleep_for(25ms);
    }
    if (!proxy.process->Wait(0ms)) break;  // running, yet not listening: no use trying again
  }
  return proxy;
}

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Proxies : public testing::Test {
 protected:
  void SetUp() override {
    auto host = loopbackHostName();
    if (!host) GTEST_SKIP() << host.error();
    host_ = host->name;
    client_ = std::make_unique<Client>(std::vector<std::string>{host_});
    // 127.0.0.1 too, for the dials that bypass the proxy.
    host->addresses.insert(host->addresses.begin(), "127.0.0.1");
    server_ = std::make_unique<WsServer>(client_->Identity(), host->addresses);
  }

  // The program dialing host_ at the server, with `env` added; true when the server saw the
  // upgrade. The program's own end is pipe mode's business and not looked at here.
  bool dials(std::map<std::string, std::string> env, std::string* err = nullptr) {
    auto spawn = client_->Spawn({"--server", host_ + ":" + std::to_string(server_->Port())});
    for (const auto& [k, v] : env) spawn.env[k] = v;
    testsupport::Process p(spawn);
    std::shared_ptr<testsupport::WsSession> session;
    // Until the upgrade arrives or the program has ended without one.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!session && std::chrono::steady_clock::now() < deadline) {
      const bool ended = p.Wait(0ms).has_value();
      session = server_->NextSession(ended ? 500ms : 50ms);
      if (ended) break;
    }
    if (session) session->Close(1000, "");
    p.Wait(15s);
    if (err != nullptr) *err = p.Err();
    return session != nullptr;
  }

  std::string host_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<WsServer> server_;
  testsupport::TempDir dir_;
};

TEST_F(Proxies, HttpConnectThroughTinyproxyWithBasicAuthorization) {
  const std::string tinyproxy = findProgram("tinyproxy");
  if (tinyproxy.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  const std::string conf = dir_.Path() + "/tinyproxy.conf";
  const std::string log = dir_.Path() + "/tinyproxy.log";
  const Proxy proxy = startProxy([&](int port) {
    testsupport::WriteFile(conf, "Port " + std::to_string(port) +
                                     "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                     "LogFile \"" +
                                     log +
                                     "\"\nLogLevel Info\nMaxClients 20\n"
                                     "BasicAuth user s3cret\n");
    return testsupport::Spawn{.program = tinyproxy, .args = {"-d", "-c", conf}};
  });
  ASSERT_FALSE(proxy.address.empty()) << proxy.process->Err();
  const std::string& proxy_at = proxy.address;

  std::string err;
  EXPECT_TRUE(dials({{"HTTPS_PROXY", "http://user:s3cret@" + proxy_at}}, &err)) << err;
  EXPECT_NE(readFile(log).find("CONNECT " + host_ + ":" + std::to_string(server_->Port())),
            std::string::npos)
      << readFile(log);

  // Refused credentials: a clear line that does not give the password away.
  EXPECT_FALSE(dials({{"https_proxy", "http://user:wrong-s3cret@" + proxy_at}}, &err));
  EXPECT_EQ(err.find("wrong-s3cret"), std::string::npos) << err;
  EXPECT_NE(err.find(": CONNECT " + host_ + ":" + std::to_string(server_->Port()) + ": 401"),
            std::string::npos)
      << err;
}

TEST_F(Proxies, Socks5ThroughMicrosocksSendsTheHostName) {
  const std::string microsocks = findProgram("microsocks");
  if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed (scripts/install-deps)";
  const Proxy proxy = startProxy([&](int port) {
    return testsupport::Spawn{
        .program = microsocks,
        .args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "pa ss"}};
  });
  ASSERT_FALSE(proxy.address.empty()) << proxy.process->Err();
  const std::string& proxy_at = proxy.address;

  std::string err;
  EXPECT_TRUE(dials({{"HTTPS_PROXY", "socks5://user:pa%20ss@" + proxy_at}}, &err)) << err;
  EXPECT_FALSE(dials({{"HTTPS_PROXY", "socks5://user:nope@" + proxy_at}}, &err));
  EXPECT_EQ(err.find("nope"), std::string::npos) << err;
  EXPECT_NE(err.find("user name or password refused"), std::string::npos) << err;
}

TEST_F(Proxies, ProxyVariablesNoProxyAndLoopbackBypass) {
  const std::string dead = "127.0.0.1:" + std::to_string(freePort());
  std::string err;
  // The proxy is used: a dead one fails the dial.
  EXPECT_FALSE(dials({{"HTTPS_PROXY", "http://" + dead}}, &err));
  EXPECT_NE(err.find("proxyconnect tcp " + dead + ": connect: Connection refused"),
            std::string::npos)
      << err;
  EXPECT_FALSE(dials({{"HTTPS_PROXY", "ftp://user:pw@" + dead}}, &err));
  EXPECT_NE(err.find("proxy: unknown scheme: ftp\n"), std::string::npos) << err;
  // HTTP_PROXY is for ws only.
  EXPECT_TRUE(dials({{"HTTP_PROXY", "http://" + dead}}, &err)) << err;
  // Exclusions.
  EXPECT_TRUE(
      dials({{"HTTPS_PROXY", "http://" + dead}, {"NO_PROXY", "example.org, " + host_}}, &err))
      << err;
  EXPECT_TRUE(dials({{"https_proxy", "http://" + dead}, {"no_proxy", "*"}}, &err)) << err;

  // Loopback and localhost never go through a proxy.
  for (const std::string target : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(target);
    auto spawn = client_->Spawn({"--server", target + ":" + std::to_string(server_->Port())});
    spawn.env["HTTPS_PROXY"] = "http://" + dead;
    testsupport::Process p(spawn);
    auto session = server_->NextSession(15s);
    EXPECT_TRUE(session) << p.Err();
    if (session) session->Close(1000, "");
    p.Wait(15s);
  }
}

// A proxy of our own script on 127.0.0.1: for each reply, waits for the client to say something,
// then answers with the reply; then waits for the client to hang up.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> replies) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, replies = std::move(replies)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      for (const std::string& reply : replies) {
        if (!readSome(fd)) break;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      while (readSome(fd)) {
      }
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static bool readSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    return ::poll(&p, 1, 30000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a proxy or a lookup says reaches the terminal escaped: the fatal line holds no control
// character but its line feed.
TEST(HostileProxies, TheirWordsReachTheTerminalEscaped) {
  using namespace std::string_literals;
  Client client;
  const std::string target = "chat.example.com:7347";
  const struct {
    std::string scheme;
    std::vector<std::string> replies;
    std::string message;  // after "<proxy> " and its address
  } cases[] = {
      {"http",
       {"HTTP/1.1 403 \x1b[2J\x1b]0;owned\x07gone\r\xc2\x9b"
        "31m\r\n\r\n"s},
       "proxy {}: CONNECT " + target + ": 403 \\x1b[2J\\x1b]0;owned\\x07gone\\x0d\\u009b31m"},
      {"socks5",
       {"\x05\x00"s, "\x05\x01\x00\x03\x09\x1b[31mevil\x07\x00\x50"s},
       "socks5 proxy {}: connect to " + target + ": general failure"},
      {"socks5", {"HTTP/1.1 400 \x1b[31mBad\x07\r\n\r\n"s}, "socks5 proxy {}: not a SOCKS5 server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedPeer proxy(c.replies);
    auto spawn = client.Spawn({"--server", target});
    spawn.env["HTTPS_PROXY"] = c.scheme + "://" + proxy.Address();
    const auto out = testsupport::RunToEnd(spawn, {}, 60s);
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, proxy.Address());
    EXPECT_EQ(FatalMessage(out), expected);
    EXPECT_EQ(out.err.find('\x1b'), std::string::npos);
  }

  // A lookup's message names the host it looked up.
  auto spawn = client.Spawn({"--server", target});
  spawn.env["HTTPS_PROXY"] =
      "http://no\x1b"
      "c\x07proxy.invalid:8080";  // ESC c resets a terminal
  const auto out = testsupport::RunToEnd(spawn, {}, 60s);
  EXPECT_TRUE(FatalMessage(out).starts_with("dial tcp: lookup no\\x1bc\\x07proxy.invalid: "))
      << FatalMessage(out);
  EXPECT_EQ(out.err.find('\x1b'), std::string::npos);
}

}  // namespace
