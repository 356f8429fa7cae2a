/*
 * Builds the URL the client dials from the start-up options. DialUrl picks the scheme from the TLS
 * choice, escapes the address with EscapeHost and appends the parameters through EncodeQuery. Host
 * and query have separate escaping rules but share the alphanumeric test and the hex writer.
 */
#include "cli/url.hpp"

#include <algorithm>

namespace cli {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char because a negative char would shift to a negative index into kHex. The
// byte 0xC3 gives 12 and 3, so "%C3".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string formEncode(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // The stable sort keeps parameters with equal keys in the order they were given.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    // Each pair adds at least "=", so an empty result means that no pair has been written yet,
    // even when key and value are both empty.
    if (!out.empty()) out += '&';
    out += formEncode(key) + "=" + formEncode(value);
  }
  return out;
}

std::string EscapeHost(std::string_view host) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:[]<>\"";
  std::string out;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string DialUrl(const Options& options) {
  std::vector<std::pair<std::string, std::string>> params{{"alias", options.alias},
                                                          {"room", options.room}};
  // Appended last, but the sort in EncodeQuery puts it between alias and room.
  if (!options.full_screen) params.emplace_back("mode", "pipe");
  return std::string(options.tls ? "wss" : "ws") + "://" + EscapeHost(options.address) + "/ws?" +
         EncodeQuery(std::move(params));
}

}  // namespace cli
