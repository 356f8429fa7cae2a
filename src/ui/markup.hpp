#pragma once

// The style-tag markup the chat window writes: escaping of outside text, sender colours and
// the exact shape of chat lines, notice lines and the welcome block.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ui {

// Box borders and the cup of the welcome block.
inline constexpr std::string_view kMint = "#72e3a6";
// The pane's title, the cup's steam and mentions.
inline constexpr std::string_view kAmber = "#f2b04f";

// The twelve sender colours; `aliasColor` picks one by hash.
inline constexpr std::array<std::string_view, 12> aliasPalette = {
    "#e06c75", "#e5a04b", "#d7c25a", "#98c379", "#4fd6a0", "#56b6c2",
    "#61afef", "#a3a0ff", "#c678dd", "#f08fc0", "#d19a66", "#7fb3d5",
};

// A steaming cup, one cell per welcome row; each shows as exactly 10 columns.
inline constexpr std::array<std::string_view, 4> welcomeArt = {
    "[#f2b04f]   ( ([-]    ",
    "[#72e3a6]  .____.[-]  ",
    "[#72e3a6]  |    |][-] ",
    "[#72e3a6]  \\____/[-]  ",
};

// `text` with every tag-shaped piece ("[", one or more tag-class characters, any run of "[",
// "]") turned into its escape form by one more "[" before the "]", so that it shows exactly as
// written. All other bytes are copied unchanged, valid UTF-8 or not.
std::string escapeTags(std::string_view text);

// The palette colour of a sender: FNV-1a (32 bit) over the raw bytes, modulo 12.
std::string_view aliasColor(std::string_view name);

// A wall-clock time of day, as the time stamp shows it.
struct ClockTime {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
};

// The local time of day now, in the process's time zone.
ClockTime localTime();

// One chat line without a line feed: gray time stamp, the sender in its colour (bold for the
// user's own line), ": " and the body, bold amber when it mentions the user. `sender` and `body`
// are raw; they are escaped here.
std::string format(std::string_view sender, std::string_view body, bool self, bool mention,
                   ClockTime at);
// The same at the local time of the call.
std::string format(std::string_view sender, std::string_view body, bool self, bool mention);

// A notice: the whole text gray, then the colour reset. No line feed.
std::string noticeLine(std::string_view text);

// The welcome block: four rows (drawing cell, two blanks, the text in gray), each ended by a
// line feed, then one empty line. Missing texts are empty; texts past the fourth are ignored.
std::string welcomeBlock(std::span<const std::string> texts);

// The pane's bottom border while received lines wait below the view, plain text with a blank
// at each end: " ▼ 12 new · 1 mention ", the mention part only when there are any.
std::string unreadLabel(std::size_t lines, std::size_t mentions);

}  // namespace ui
