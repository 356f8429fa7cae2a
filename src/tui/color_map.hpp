#pragma once

#include <string>

#include "tui/capabilities.hpp"
#include "tui/style.hpp"

namespace tui {

// Appends the sequence that sets the foreground (or background) to `c`, mapped to what the
// terminal shows: 24-bit, the nearest of 256, the nearest of 16, or nothing.
void AppendColor(std::string& out, const Capabilities& caps, Color c, bool foreground);

// The 256-colour palette index nearest to an RGB value (cube and grey ramp), and the nearest
// of the standard 16.
int Nearest256(std::uint32_t rgb);
int Nearest16(std::uint32_t rgb);
// RGB value of palette entry `index` as xterm shows it.
std::uint32_t PaletteRgb(int index);

}  // namespace tui
