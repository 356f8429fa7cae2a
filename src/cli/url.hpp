#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/startup.hpp"

namespace cli {

// Form encoding: parameters in byte order of their keys, "key=value" joined by "&"; letters,
// digits and "-._~" stay, a blank becomes "+", every other byte "%XX".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

// A host[:port] for a URL: letters, digits and -._~!$&'()*+,;=:[]<>" stay, every other byte
// becomes "%XX".
std::string EscapeHost(std::string_view host);

// The chat server's endpoint: wss (or ws), the Server address, "/ws", and the query with alias,
// room, and mode=pipe only in pipe mode.
std::string DialUrl(const Options& options);

}  // namespace cli
