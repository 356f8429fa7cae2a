#pragma once

#include <cstdint>
#include <string_view>

namespace tui {

// Hyperlinks in cells (OSC 8): a cell names its link by an id (Cell::Link), and the writer
// finds the target here. The table is one for the process and only grows, so an id means the
// same target in every frame and in rows kept aside; the history that shows the links is kept
// whole anyway.

// How a link starts ("ESC ] 8 ; id=ID ; TARGET ESC \") and ends ("ESC ] 8 ; ; ESC \").
inline constexpr std::string_view kLinkStart = "\x1b]8;";
inline constexpr std::string_view kLinkEnd = "\x1b]8;;\x1b\\";

// The largest id a cell can hold.
inline constexpr std::uint32_t kMaxLinkId = (1u << 24) - 1;

// True for a target the writer may put on the wire: 1 to 2048 bytes (terminals drop longer
// ones), all printable ASCII, so that it can neither end the sequence nor start another.
bool IsLinkTarget(std::string_view target);

// Stores `target` and returns its id; 0 (no link) when it is no valid target or the table is
// full. Thread-safe.
std::uint32_t AddLink(std::string_view target);

// The target of a link id; empty for 0 and unknown ids. Thread-safe; the view stays valid.
std::string_view LinkTarget(std::uint32_t id);

}  // namespace tui
