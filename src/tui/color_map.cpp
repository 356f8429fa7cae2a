/*
 * Converts between RGB values and palette indices and writes the sequences that set colours.
 * AppendColor narrows a colour step by step: RGB goes out directly in true-colour mode and through
 * Nearest256 otherwise, and in 16-colour mode an index of 16 or more goes on through PaletteRgb
 * and Nearest16. Nearness is the squared distance summed over the three channels.
 */
#include "tui/color_map.hpp"

#include <array>
#include <cstdint>

namespace tui {
namespace {

constexpr std::array<std::uint32_t, 16> kAnsi{
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
    0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};
constexpr std::array<int, 6> kCube{0, 95, 135, 175, 215, 255};

int channel(std::uint32_t rgb, int shift) {
  return static_cast<int>((rgb >> shift) & 0xFF);
}

int distance(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int shift : {16, 8, 0}) {
    const int x = channel(a, shift) - channel(b, shift);
    d += x * x;
  }
  return d;
}

// On a tie the lower level stays, because only a strictly smaller difference replaces it: 115 is
// 20 away from both 95 and 135 and gives 1.
int cubeIndex(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCube[static_cast<std::size_t>(i)] - v) <
        std::abs(kCube[static_cast<std::size_t>(best)] - v)) {
      best = i;
    }
  }
  return best;
}

}  // namespace

std::uint32_t PaletteRgb(int index) {
  if (index < 16) return kAnsi[static_cast<std::size_t>(index)];
  if (index < 232) {
    // The offset is a three-digit number in base 6: index 110 gives 94 = 2 * 36 + 3 * 6 + 4, so
    // the channels are 135, 175 and 215.
    const int i = index - 16;
    const auto c = [](int v) {
      return static_cast<std::uint32_t>(kCube[static_cast<std::size_t>(v)]);
    };
    return (c(i / 36) << 16) | (c((i / 6) % 6) << 8) | c(i % 6);
  }
  const auto g = static_cast<std::uint32_t>(8 + 10 * (index - 232));
  return (g << 16) | (g << 8) | g;
}

int Nearest256(std::uint32_t rgb) {
  const int r = cubeIndex(channel(rgb, 16));
  const int g = cubeIndex(channel(rgb, 8));
  const int b = cubeIndex(channel(rgb, 0));
  const int cube = 16 + 36 * r + 6 * g + b;
  const int avg = (channel(rgb, 16) + channel(rgb, 8) + channel(rgb, 0)) / 3;
  // Greys are ten apart from 8 up, and taking off 3 picks the nearer one: an average of 12 gives
  // 232 (grey 8), 13 gives 233 (grey 18). Averages from 243 up would pass 255 and are held there.
  int grey = 232 + (avg - 3) / 10;
  if (grey < 232) grey = 232;
  if (grey > 255) grey = 255;
  return distance(PaletteRgb(grey), rgb) < distance(PaletteRgb(cube), rgb) ? grey : cube;
}

int Nearest16(std::uint32_t rgb) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance(kAnsi[static_cast<std::size_t>(i)], rgb) <
        distance(kAnsi[static_cast<std::size_t>(best)], rgb)) {
      best = i;
    }
  }
  return best;
}

void AppendColor(std::string& out, const Capabilities& caps, Color c, bool foreground) {
  if (caps.colorMode == ColorMode::None) return;
  if (c.IsDefault()) {
    out += foreground ? "\x1b[39m" : "\x1b[49m";
    return;
  }
  const std::string& cap = foreground ? caps.setaf : caps.setab;
  if (c.kind() == Color::Kind::Rgb && caps.colorMode == ColorMode::TrueColor) {
    out += foreground ? "\x1b[38;2;" : "\x1b[48;2;";
    out += std::to_string(channel(c.value(), 16));
    out += ';';
    out += std::to_string(channel(c.value(), 8));
    out += ';';
    out += std::to_string(channel(c.value(), 0));
    out += 'm';
    return;
  }
  int index = c.kind() == Color::Kind::Rgb ? Nearest256(c.value()) : static_cast<int>(c.value());
  if (caps.colorMode == ColorMode::Ansi16 && index >= 16) index = Nearest16(PaletteRgb(index));
  // Folds an index the terminal lacks into its range: with 8 colours, 9 becomes 1.
  if (index >= caps.colors && caps.colors > 0) index %= caps.colors;
  if (!cap.empty()) out += caps.Format(cap, index);
}

}  // namespace tui
