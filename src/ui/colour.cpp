/*
 * Reads an ARGB colour from six or eight hex digits, with an optional "#" or "0x" before them.
 */
#include "ui/colour.h"

#include <cctype>

namespace ui {

std::optional<Argb> ParseColour(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '#') {
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.size() != 8 && text.size() != 6) return std::nullopt;
  Argb value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<Argb>(digit);
  }
  // Six digits carry no alpha, so full alpha is added: "0080FF" gives 0xFF0080FF. Eight digits
  // keep their own alpha, and short forms such as "#FFF" are rejected.
  if (text.size() == 6) value |= 0xFF000000u;
  return value;
}

}  // namespace ui
