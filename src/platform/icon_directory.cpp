#include "platform/icon_directory.h"

namespace platform {
namespace {

constexpr std::size_t kDirectoryHeaderBytes = 6;
constexpr std::size_t kGroupEntryBytes = 14;
constexpr std::uint32_t kIconDirectoryType = 1;
// A stored edge of 0 means this many pixels.
constexpr int kZeroEdgePixels = 256;

std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

struct Entry {
  int width;
  int height;
  std::uint32_t bit_count;
  std::uint16_t id;
};

}  // namespace

std::uint16_t LookupIconIdFromDirectoryEx(const void* group, std::size_t size, int cx, int cy) {
  const auto* bytes = static_cast<const unsigned char*>(group);
  if (bytes == nullptr || size < kDirectoryHeaderBytes || Le16(bytes + 2) != kIconDirectoryType) return 0;
  std::size_t count = Le16(bytes + 4);
  if (size < kDirectoryHeaderBytes + count * kGroupEntryBytes) count = (size - kDirectoryHeaderBytes) / kGroupEntryBytes;
  const Entry* exact = nullptr;
  const Entry* larger = nullptr;
  const Entry* largest = nullptr;
  Entry entries[256];
  if (count > 256) count = 256;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = bytes + kDirectoryHeaderBytes + i * kGroupEntryBytes;
    entries[i] = Entry{e[0] == 0 ? kZeroEdgePixels : e[0], e[1] == 0 ? kZeroEdgePixels : e[1], Le16(e + 6),
                       static_cast<std::uint16_t>(Le16(e + 12))};
    const Entry& entry = entries[i];
    if (entry.width == cx && entry.height == cy) {
      if (exact == nullptr || entry.bit_count > exact->bit_count) exact = &entry;
    } else if (entry.width >= cx && entry.height >= cy) {
      if (larger == nullptr || entry.width * entry.height < larger->width * larger->height) larger = &entry;
    }
    if (largest == nullptr || entry.width * entry.height > largest->width * largest->height) largest = &entry;
  }
  if (exact != nullptr) return exact->id;
  if (larger != nullptr) return larger->id;
  return largest != nullptr ? largest->id : 0;
}

}  // namespace platform
