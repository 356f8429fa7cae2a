/*
 * Formats the notice lines as plain strings with no trailing newline; the functions share no
 * state.
 */
#include "server/history/framing.hpp"

#include <fmt/format.h>

namespace server::history {

std::string EarlierHeader(std::size_t count, Time oldest) {
  using namespace std::chrono;
  // floor rounds towards the past even before the epoch, so the remainder used for the clock is
  // never negative.
  const auto day = floor<days>(oldest);
  const year_month_day date(day);
  // Seconds are cut, not rounded: 09:05:59 shows as 09:05.
  const hh_mm_ss clock(floor<minutes>(oldest - day));
  return fmt::format("── {} earlier message{}, from {:04}-{:02}-{:02} {:02}:{:02} UTC ──", count,
                     count == 1 ? "" : "s", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count());
}

std::string EarlierEnd() {
  return "── end of earlier messages ──";
}

std::string EarlierUnavailable() {
  return "── earlier messages unavailable ──";
}

}  // namespace server::history
