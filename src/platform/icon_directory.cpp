/*
 * Picks one RT_ICON id out of an icon group directory. Each 14-byte entry is decoded into an
 * Entry, and three running choices are kept during a single pass: the exact size match, the best
 * of the images at least as large in both directions, and the overall largest. The first of these
 * that exists is returned. FitsBetter ranks candidates by area, and by colour depth when areas
 * tie.
 */
#include "platform/icon_directory.h"

namespace platform {
namespace {

constexpr std::size_t kDirectoryHeaderBytes = 6;
constexpr std::size_t kGroupEntryBytes = 14;
constexpr std::uint32_t kIconDirectoryType = 1;
// A stored edge of 0 means this many pixels.
constexpr int kZeroEdgePixels = 256;

// Reads a little-endian 16-bit value: bytes 0x01 0x00 give 1.
std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

struct Entry {
  int width;
  int height;
  std::uint32_t bit_count;
  std::uint16_t id;
};

// Whether `a` fits better than `b` when the smaller (or, with
// `prefer_larger`, the larger) area fits better; of one size the deeper
// colours fit better.
bool FitsBetter(const Entry& a, const Entry& b, bool prefer_larger) {
  const int area_a = a.width * a.height;
  const int area_b = b.width * b.height;
  if (area_a != area_b) return prefer_larger ? area_a > area_b : area_a < area_b;
  return a.bit_count > b.bit_count;
}

}  // namespace

std::uint16_t LookupIconIdFromDirectoryEx(const void* group, std::size_t size, int cx, int cy) {
  const auto* bytes = static_cast<const unsigned char*>(group);
  if (bytes == nullptr || size < kDirectoryHeaderBytes || Le16(bytes + 2) != kIconDirectoryType) return 0;
  std::size_t count = Le16(bytes + 4);
  // A directory that claims more entries than its bytes hold is read only as far as whole entries
  // reach: 34 bytes give (34 - 6) / 14 = 2 entries.
  if (size < kDirectoryHeaderBytes + count * kGroupEntryBytes) count = (size - kDirectoryHeaderBytes) / kGroupEntryBytes;
  const Entry* exact = nullptr;
  const Entry* larger = nullptr;
  const Entry* largest = nullptr;
  // The count field fits 16 bits, so the clamp below keeps the loop within this array. The chosen
  // pointers point into it.
  Entry entries[256];
  if (count > 256) count = 256;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = bytes + kDirectoryHeaderBytes + i * kGroupEntryBytes;
    // Entry bytes 0 and 1 hold width and height, bytes 6 and 7 the bit count, and bytes 12 and 13
    // the resource id.
    entries[i] = Entry{e[0] == 0 ? kZeroEdgePixels : e[0], e[1] == 0 ? kZeroEdgePixels : e[1], Le16(e + 6),
                       static_cast<std::uint16_t>(Le16(e + 12))};
    const Entry& entry = entries[i];
    if (entry.width == cx && entry.height == cy) {
      // An exact match is replaced only by a deeper one, so among equal depths the first listed
      // wins.
      if (exact == nullptr || entry.bit_count > exact->bit_count) exact = &entry;
    } else if (entry.width >= cx && entry.height >= cy) {
      // Example for 32 by 32: of a 48 by 48 and a 64 by 64 image, the 48 by 48 one is chosen,
      // since it has the smaller area.
      if (larger == nullptr || FitsBetter(entry, *larger, false)) larger = &entry;
    }
    // Every entry, exact or not, competes for the largest, the last resort when nothing is at
    // least the requested size.
    if (largest == nullptr || FitsBetter(entry, *largest, true)) largest = &entry;
  }
  if (exact != nullptr) return exact->id;
  if (larger != nullptr) return larger->id;
  return largest != nullptr ? largest->id : 0;
}

}  // namespace platform
