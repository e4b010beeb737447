#include "tool/icon_resource.h"

#include <cstring>
#include <vector>

#include "base/logger.h"
#include "platform/resources.h"

namespace tool {
namespace {

constexpr std::uint32_t kIcoHeaderBytes = 6;
constexpr std::uint32_t kIcoEntryBytes = 16;
constexpr std::uint32_t kGroupEntryBytes = 14;

std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

void PutLe16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void PutLe32(unsigned char* p, std::uint32_t v) {
  PutLe16(p, v & 0xFFFF);
  PutLe16(p + 2, v >> 16);
}

// Writes at `position`; a stream that ends before it is filled with zeros up
// to there first (a string stream cannot seek past its end as a file can).
void WriteAt(std::ostream& out, std::uint32_t position, const void* data, std::size_t size) {
  out.seekp(0, std::ios::end);
  const std::streamoff end = out.tellp();
  if (end >= 0 && end < static_cast<std::streamoff>(position)) {
    const std::vector<char> zeros(static_cast<std::size_t>(position - end), 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  out.seekp(position);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

void ReleaseIconResource(std::ostream& out) {
  using namespace platform;
  const HMODULE module = GetModuleHandleW(nullptr);
  const HRSRC group_res = FindResourceW(module, MAKEINTRESOURCEW(kAppIconGroupId), RT_GROUP_ICON);
  if (group_res == nullptr) {
    LogFormat("warning!. not find icon res")();
    return;
  }
  const HGLOBAL group_loaded = LoadResource(module, group_res);
  if (group_loaded == nullptr) {
    LogFormat("warning. load icon resource failed")();
    return;
  }
  const auto* group = static_cast<const unsigned char*>(LockResource(group_loaded));
  if (group == nullptr) {
    LogFormat("warning. lock icon resource failed")();
    FreeResource(group_loaded);
    return;
  }
  const std::uint32_t group_size = SizeofResource(module, group_res);
  std::uint32_t count = group_size >= kIcoHeaderBytes ? Le16(group + 4) : 0;
  // A group shorter than its count says is read only as far as it goes.
  if (group_size < kIcoHeaderBytes + kGroupEntryBytes * count) {
    count = group_size < kIcoHeaderBytes ? 0 : (group_size - kIcoHeaderBytes) / kGroupEntryBytes;
  }
  unsigned char header[kIcoHeaderBytes] = {};
  std::memcpy(header, group, std::min<std::uint32_t>(group_size, kIcoHeaderBytes));
  WriteAt(out, 0, header, sizeof header);

  std::uint32_t offset = kIcoHeaderBytes + kIcoEntryBytes * count;
  std::uint32_t written = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* entry = group + kIcoHeaderBytes + kGroupEntryBytes * i;
    const std::uint32_t id = Le16(entry + 12);
    const HRSRC icon_res = FindResourceW(module, MAKEINTRESOURCEW(static_cast<std::uint16_t>(id)), RT_ICON);
    if (icon_res == nullptr) {
      LogFormat("not find icon {}")(id);
      continue;
    }
    const HGLOBAL icon_loaded = LoadResource(module, icon_res);
    if (icon_loaded == nullptr) {
      LogFormat("load icon failed {}")(id);
      continue;
    }
    const void* image = LockResource(icon_loaded);
    if (image == nullptr) {
      LogFormat("lock icon failed {}")(id);
      FreeResource(icon_loaded);
      continue;
    }
    const std::uint32_t image_size = SizeofResource(module, icon_res);
    // Entries go one after another: a skipped image leaves no hole, and the
    // images start after the entries the header will count.
    unsigned char ico_entry[kIcoEntryBytes];
    std::memcpy(ico_entry, entry, 12);  // width .. bytes in resource
    PutLe32(ico_entry + 12, offset);
    const std::uint32_t entry_position = kIcoHeaderBytes + kIcoEntryBytes * written;
    WriteAt(out, entry_position, ico_entry, sizeof ico_entry);
    WriteAt(out, offset, image, image_size);
    LogFormat("write offset {} len {} offset {} len {}")(entry_position, kIcoEntryBytes, offset, image_size);
    offset += image_size;
    ++written;
    FreeResource(icon_loaded);
  }
  FreeResource(group_loaded);
  if (written != count) {
    // The images were placed after `count` entries; with fewer entries the
    // file would have a gap between the entries and the first image, which
    // readers accept since each entry carries its image's offset. The count
    // must match what was written.
    PutLe16(header + 4, written);
    WriteAt(out, 0, header, sizeof header);
  }
  out.seekp(0, std::ios::end);
  LogFormat("success release icon")();
}

}  // namespace tool
