#pragma once

#include <cstddef>
#include <string>

#include "server/history/record.hpp"

// The notices around a replay, as a newcomer reads them.
namespace server::history {

// "── N earlier messages, from YYYY-MM-DD HH:MM UTC ──" ("1 earlier message"); `oldest` is
// the time of the first one replayed.
std::string EarlierHeader(std::size_t count, Time oldest);
// "── end of earlier messages ──"
std::string EarlierEnd();
// "── earlier messages unavailable ──"
std::string EarlierUnavailable();

}  // namespace server::history
