#include "ops_tools.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <regex>

#include "http_client.hpp"

namespace servertest {

std::uint16_t AdminPort(const RunningServer& s) {
  if (!s.process->WaitForErr(" metrics=", std::chrono::seconds(30))) return 0;
  std::smatch m;
  const std::string err = s.process->Err();
  if (!std::regex_search(err, m, std::regex(R"( metrics=127\.0\.0\.1:(\d+))"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

AdminAnswer AdminGet(std::uint16_t port, std::string_view target) {
  const std::string r = opstest::Get(port, target);
  AdminAnswer a;
  if (r.size() < 12 || r.rfind("HTTP/1.", 0) != 0) return a;
  a.status = std::atoi(r.c_str() + 9);
  const auto end = r.find("\r\n\r\n");
  if (end != std::string::npos) a.body = r.substr(end + 4);
  return a;
}

double Sample(const std::string& text, std::string_view series) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
      return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
    at = end + 1;
  }
  return -1;
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string PrometheusQuery(std::uint16_t web_port, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : query) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-' || c == '.') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  const std::string r = opstest::Get(web_port, "/api/v1/query?query=" + encoded);
  static const std::regex kValue(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
  std::smatch m;
  return std::regex_search(r, m, kValue) ? m[1].str() : "";
}

}  // namespace servertest
