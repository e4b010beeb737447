/*
 * Produces random GUID text. CreateGuid fills 16 bytes from getrandom, stamps the version and
 * variant bits and packs the bytes big-endian into the Guid fields. FormatGuid prints those fields
 * as upper-case hex.
 */
#include "base/guid.h"

#include <sys/random.h>

#include <cstdint>

#include <fmt/format.h>

namespace {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// A version-4 (random) GUID, the kind the system's GUID generator makes.
bool CreateGuid(Guid& g) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    // An error or a zero-byte read ends the attempt; a short read just continues filling the rest.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become 10 (the
  // RFC 4122 variant).
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  g.data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return true;
}

std::string FormatGuid(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

}  // namespace

std::string NewGuidText() {
  Guid g;
  if (!CreateGuid(g)) g = Guid{};
  return FormatGuid(g);
}

std::optional<std::string> TryNewGuidText() {
  Guid g;
  if (!CreateGuid(g)) return std::nullopt;
  return FormatGuid(g);
}
