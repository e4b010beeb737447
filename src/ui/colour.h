#pragma once
// Colours of the layouts: 32-bit ARGB written as hexadecimal digits after
// "#", after "0x" or bare ("#FF0080FF", "0xff262626", "ff4d4d4d"). Six
// digits are an opaque colour.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ui {

using Argb = std::uint32_t;

[[nodiscard]] std::optional<Argb> ParseColour(std::string_view text);

[[nodiscard]] inline double AlphaOf(Argb c) { return ((c >> 24) & 0xFF) / 255.0; }
[[nodiscard]] inline double RedOf(Argb c) { return ((c >> 16) & 0xFF) / 255.0; }
[[nodiscard]] inline double GreenOf(Argb c) { return ((c >> 8) & 0xFF) / 255.0; }
[[nodiscard]] inline double BlueOf(Argb c) { return (c & 0xFF) / 255.0; }

}  // namespace ui
