/*
 * Turns ShellLinkData into the bytes of a .lnk file and back, and provides the COM-style ShellLink
 * object built on them. EncodeShellLink drives Writer through the header, LinkInfo, counted
 * strings and an optional property-store block. Decode walks the same layout with Reader, checks
 * each offset against the buffer, and returns nothing at the first inconsistency. ShellLink's
 * setters only fill data_; Save refreshes the target facts from the host file system, encodes, and
 * replaces the file through a temporary sibling, while Load decodes and also keeps the network
 * path for GetPath. The app user model id is held in a pending copy that only Commit moves into
 * data_.
 */
#include "platform/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/env_root.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

using Guid = std::array<std::uint8_t, 16>;

// GUIDs in their stored byte order (the first three fields little-endian).
constexpr Guid kClsidShellLink = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, the format of PKEY_AppUserModel_ID.
constexpr Guid kAppUserModelFormat = {0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B,
                                      0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3};
constexpr std::uint32_t kAppUserModelIdProperty = 5;

// Size of the fixed header and the first field of every file; Decode rejects any other value, and
// the header offsets 20 to 60 it reads follow the write order in EncodeShellLink.
constexpr std::uint32_t kHeaderSize = 0x4C;
// A LinkInfo header this long carries the two Unicode offsets at +28 and +32; Decode treats a
// shorter header as ANSI-only.
constexpr std::uint32_t kLinkInfoHeaderSizeUnicode = 0x24;
constexpr std::uint32_t kVolumeIdHeaderSize = 0x10;
constexpr std::uint32_t kDriveFixed = 3;
// String counts are stored as 16-bit values, so no longer text can be written; FitsString applies
// this limit before encoding.
constexpr std::size_t kMaxStringUnits = 0xFFFF;
// Links are small; a bigger file is not read as one.
constexpr std::uintmax_t kMaxLinkFileBytes = 1u << 20;

// LinkFlags.
enum : std::uint32_t {
  kHasLinkTargetIdList = 0x1,
  kHasLinkInfo = 0x2,
  kHasName = 0x4,
  kHasRelativePath = 0x8,
  kHasWorkingDir = 0x10,
  kHasArguments = 0x20,
  kHasIconLocation = 0x40,
  kIsUnicode = 0x80,
};
// LinkInfoFlags.
enum : std::uint32_t {
  kVolumeIdAndLocalBasePath = 0x1,
  kCommonNetworkRelativeLinkAndPathSuffix = 0x2,
};
constexpr std::uint32_t kPropertyStoreSignature = 0xA0000009;
constexpr std::uint32_t kSerializedStorageVersion = 0x53505331;  // "1SPS"
constexpr std::uint16_t kVtLpwstr = 0x1F;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeArchive = 0x20;
// FILETIME of the Unix epoch in 100-nanosecond units, added to the converted stat time in
// FillTargetFacts.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// Appends little-endian values to a growing buffer; a field whose value is known only later is
// written as 0 and filled in with PatchU32 at its saved offset.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) {
    U8(v & 0xFF);
    U8(v >> 8);
  }
  void U32(std::uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  void Bytes(std::string_view b) { out_.append(b); }
  void Guid(const Guid& g) { out_.append(reinterpret_cast<const char*>(g.data()), g.size()); }
  void Wide(WStringView s) {
    for (WChar c : s) U16(c);
  }
  // Overwrites four bytes already written at `at`; out_ is indexed without growing, so those bytes
  // must exist.
  void PatchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::size_t size() const { return out_.size(); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Little-endian reads from a borrowed byte view; the U* accessors do no bounds check, so callers
// first prove the range with Has.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Tests at <= size before n <= size - at so the check cannot overflow: with 10 bytes, Has(8, 4)
  // is false and Has(10, 0) is true.
  bool Has(std::size_t at, std::size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
  std::uint8_t U8(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
  std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(U8(at) | (U8(at + 1) << 8)); }
  std::uint32_t U32(std::size_t at) const {
    return static_cast<std::uint32_t>(U16(at)) | (static_cast<std::uint32_t>(U16(at + 2)) << 16);
  }
  bool GuidAt(std::size_t at, const Guid& g) const {
    return Has(at, g.size()) && std::memcmp(bytes_.data() + at, g.data(), g.size()) == 0;
  }
  // A NUL-terminated single-byte text starting at `at` within [at, end).
  std::optional<WString> AnsiZ(std::size_t at, std::size_t end) const {
    WString out;
    for (std::size_t i = at; i < end && i < bytes_.size(); ++i) {
      if (bytes_[i] == '\0') return out;
      // Single-byte texts of links are in the system's code page; only its
      // ASCII part is read as such, the rest as Latin-1.
      out.push_back(static_cast<WChar>(U8(i)));
    }
    // No NUL before the end of the range or buffer: the text counts as malformed rather than being
    // cut.
    return std::nullopt;
  }
  std::optional<WString> WideZ(std::size_t at, std::size_t end) const {
    WString out;
    // Steps by whole code units, so a lone trailing byte of the range is never read.
    for (std::size_t i = at; i + 1 < end && i + 1 < bytes_.size(); i += 2) {
      const WChar c = U16(i);
      if (c == 0) return out;
      out.push_back(c);
    }
    return std::nullopt;
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

bool FitsString(WStringView s) { return s.size() <= kMaxStringUnits; }

// The ANSI form of the local base path: ASCII as is, anything else '?',
// as a system code page without those characters would give it.
std::string AnsiFallback(WStringView s) {
  std::string out;
  for (WChar c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Lays out LinkInfo with every offset relative to its start. For a 4-unit target such as C:\a:
// VolumeID at 36 (17 bytes with its empty label), ANSI base at 53, ANSI suffix at 58, Unicode base
// at 59, Unicode suffix at 69, total 71. These are exactly the bytes the writes below emit, so
// changing any write means changing these sums.
void WriteLinkInfo(Writer& w, WStringView target) {
  const std::string ansi = AnsiFallback(target);
  const std::uint32_t volume_size = kVolumeIdHeaderSize + 1;  // empty label
  const std::uint32_t volume_offset = kLinkInfoHeaderSizeUnicode;
  const std::uint32_t base_offset = volume_offset + volume_size;
  const std::uint32_t suffix_offset = base_offset + static_cast<std::uint32_t>(ansi.size()) + 1;
  const std::uint32_t base_offset_unicode = suffix_offset + 1;
  const std::uint32_t suffix_offset_unicode =
      base_offset_unicode + static_cast<std::uint32_t>(target.size() + 1) * 2;
  const std::uint32_t total = suffix_offset_unicode + 2;
  w.U32(total);
  w.U32(kLinkInfoHeaderSizeUnicode);
  w.U32(kVolumeIdAndLocalBasePath);
  w.U32(volume_offset);
  w.U32(base_offset);
  w.U32(0);  // no network link
  w.U32(suffix_offset);
  w.U32(base_offset_unicode);
  w.U32(suffix_offset_unicode);
  // VolumeID: size, drive type, serial number, label offset, empty label.
  w.U32(volume_size);
  w.U32(kDriveFixed);
  w.U32(0);
  w.U32(kVolumeIdHeaderSize);
  w.U8(0);
  // Each base path is followed by its NUL and each suffix is only a NUL, so Decode joins the base
  // with an empty suffix.
  w.Bytes(ansi);
  w.U8(0);
  w.U8(0);  // empty common path suffix
  w.Wide(target);
  w.U16(0);
  w.U16(0);
}

// The count is in UTF-16 units, not bytes, which matches the IsUnicode flag EncodeShellLink always
// sets; no NUL follows the text.
void WriteCountedString(Writer& w, WStringView s) {
  w.U16(static_cast<std::uint16_t>(s.size()));
  w.Wide(s);
}

// PropertyStoreDataBlock holding PKEY_AppUserModel_ID as VT_LPWSTR.
void WriteAppUserModelId(Writer& w, WStringView id) {
  // Three nested sizes (block, storage, value) are unknown until the text is out, so their offsets
  // are saved and patched innermost first.
  const std::size_t block = w.size();
  w.U32(0);  // BlockSize, patched below
  w.U32(kPropertyStoreSignature);
  const std::size_t storage = w.size();
  w.U32(0);  // StorageSize
  w.U32(kSerializedStorageVersion);
  w.Guid(kAppUserModelFormat);
  const std::size_t value = w.size();
  w.U32(0);  // ValueSize
  w.U32(kAppUserModelIdProperty);
  w.U8(0);  // reserved
  w.U16(kVtLpwstr);
  w.U16(0);  // padding
  w.U32(static_cast<std::uint32_t>(id.size() + 1));  // characters with the NUL
  w.Wide(id);
  w.U16(0);
  while ((w.size() - value - 9) % 4 != 0) w.U8(0);  // the value pads to 4 bytes
  w.PatchU32(value, static_cast<std::uint32_t>(w.size() - value));
  w.U32(0);  // end of the values
  w.PatchU32(storage, static_cast<std::uint32_t>(w.size() - storage));
  w.U32(0);  // end of the storages
  w.PatchU32(block, static_cast<std::uint32_t>(w.size() - block));
}

// The id from a PropertyStoreDataBlock's storages [at, end); nothing when the
// block holds none.
std::optional<WString> ReadAppUserModelId(const Reader& r, std::size_t at, std::size_t end) {
  // Walks the storages, each at least 24 bytes (size, version, format GUID). A zero size ends the
  // list; a size that runs past the block fails the whole read.
  while (r.Has(at, 4) && at + 4 <= end) {
    const std::uint32_t storage_size = r.U32(at);
    if (storage_size == 0) break;
    if (storage_size < 24 || !r.Has(at, storage_size) || at + storage_size > end) return std::nullopt;
    const std::size_t storage_end = at + storage_size;
    if (r.U32(at + 4) == kSerializedStorageVersion && r.GuidAt(at + 8, kAppUserModelFormat)) {
      // Values start after the storage header. Each has a 9-byte head (size, property id, reserved
      // byte), then the type at +9, padding, the character count at +13 and the text at +17.
      std::size_t v = at + 24;
      while (v + 4 <= storage_end) {
        const std::uint32_t value_size = r.U32(v);
        if (value_size == 0) break;
        if (value_size < 9 || v + value_size > storage_end) return std::nullopt;
        if (r.U32(v + 4) == kAppUserModelIdProperty && value_size >= 17 && r.U16(v + 9) == kVtLpwstr) {
          const std::uint32_t chars = r.U32(v + 13);
          // The count includes the NUL, so a count of 0, or one reaching past the value, is
          // rejected; WideZ also fails if no NUL lies within the count.
          if (chars == 0 || 17 + std::size_t{chars} * 2 > value_size) return std::nullopt;
          return r.WideZ(v + 17, v + 17 + std::size_t{chars} * 2);
        }
        // Other properties of the matching format are skipped by their size.
        v += value_size;
      }
    }
    // Storages of other versions or formats are stepped over whole.
    at = storage_end;
  }
  return std::nullopt;
}

struct DecodedLink {
  ShellLinkData data;
  WString network_path;
};

// Returns nothing when any field or offset does not fit the buffer; strings and the id that the
// file lacks stay empty.
std::optional<DecodedLink> Decode(std::string_view bytes) {
  const Reader r(bytes);
  if (!r.Has(0, kHeaderSize) || r.U32(0) != kHeaderSize || !r.GuidAt(4, kClsidShellLink)) return std::nullopt;
  DecodedLink out;
  ShellLinkData& link = out.data;
  const std::uint32_t flags = r.U32(20);
  link.file_attributes = r.U32(24);
  // The write time is the header's third FILETIME (creation sits at 28, access at 36); only this
  // one is kept.
  link.write_time = static_cast<std::uint64_t>(r.U32(44)) | (static_cast<std::uint64_t>(r.U32(48)) << 32);
  link.file_size = r.U32(52);
  link.icon_index = static_cast<std::int32_t>(r.U32(56));
  link.show_command = static_cast<std::int32_t>(r.U32(60));
  std::size_t at = kHeaderSize;
  if (flags & kHasLinkTargetIdList) {
    if (!r.Has(at, 2)) return std::nullopt;
    // The ID list is skipped by its 16-bit size; whether it fits is left to the Has check of the
    // next read.
    at += 2 + r.U16(at);
  }
  if (flags & kHasLinkInfo) {
    if (!r.Has(at, 28)) return std::nullopt;
    const std::uint32_t size = r.U32(at);
    const std::uint32_t header = r.U32(at + 4);
    // The header must lie inside the block, and the block inside the buffer, before any offset
    // within it is used; each string read below is then capped at end.
    if (size < 28 || header < 28 || header > size || !r.Has(at, size)) return std::nullopt;
    const std::size_t end = at + size;
    const std::uint32_t info_flags = r.U32(at + 8);
    const bool unicode = header >= kLinkInfoHeaderSizeUnicode;
    // A Unicode offset of 0 means the writer left that form out.
    std::optional<WString> suffix =
        unicode && r.U32(at + 32) != 0 ? r.WideZ(at + r.U32(at + 32), end) : std::nullopt;
    // Falls back to the ANSI suffix when the Unicode one is absent or unterminated; a LinkInfo
    // with no readable suffix is malformed.
    if (!suffix) suffix = r.AnsiZ(at + r.U32(at + 24), end);
    if (!suffix) return std::nullopt;
    if (info_flags & kVolumeIdAndLocalBasePath) {
      std::optional<WString> base =
          unicode && r.U32(at + 28) != 0 ? r.WideZ(at + r.U32(at + 28), end) : std::nullopt;
      if (!base) base = r.AnsiZ(at + r.U32(at + 16), end);
      if (!base) return std::nullopt;
      // Base and suffix are joined, so the writer's empty suffix gives the base path unchanged.
      link.target_path = *base + *suffix;
    }
    if (info_flags & kCommonNetworkRelativeLinkAndPathSuffix) {
      const std::size_t net = at + r.U32(at + 20);
      // The network block needs 20 bytes for its size and name offset, and it must end within
      // LinkInfo.
      if (!r.Has(net, 20) || net + r.U32(net) > end) return std::nullopt;
      std::optional<WString> name = r.AnsiZ(net + r.U32(net + 8), net + r.U32(net));
      // A name offset above 0x14 marks a block long enough to carry the Unicode name offset at
      // +20; a readable Unicode name replaces the ANSI one.
      if (r.U32(net + 8) > 0x14 && r.Has(net, 24)) {
        if (auto wide = r.WideZ(net + r.U32(net + 20), net + r.U32(net))) name = wide;
      }
      if (!name) return std::nullopt;
      out.network_path = *name;
      if (!suffix->empty()) out.network_path += u"\\" + *suffix;
      // The network path becomes the target only when no local base path was given.
      if (link.target_path.empty()) link.target_path = out.network_path;
    }
    at = end;
  }
  // IsUnicode picks 2-byte or 1-byte units for every string below; counts are in units either way.
  const bool wide = (flags & kIsUnicode) != 0;
  // The order matters: the strings follow one another in the file in this flag order.
  const std::uint32_t string_flags[] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
  for (std::uint32_t string_flag : string_flags) {
    if (!(flags & string_flag)) continue;
    if (!r.Has(at, 2)) return std::nullopt;
    const std::size_t units = r.U16(at);
    const std::size_t bytes_len = wide ? units * 2 : units;
    if (!r.Has(at + 2, bytes_len)) return std::nullopt;
    WString text;
    for (std::size_t i = 0; i < units; ++i) {
      text.push_back(wide ? r.U16(at + 2 + 2 * i) : static_cast<WChar>(r.U8(at + 2 + i)));
    }
    // Advances past the text even for the relative path, which is read only to reach the next
    // string.
    at += 2 + bytes_len;
    switch (string_flag) {
      case kHasName: link.description = std::move(text); break;
      case kHasWorkingDir: link.working_directory = std::move(text); break;
      case kHasArguments: link.arguments = std::move(text); break;
      case kHasIconLocation: link.icon_location = std::move(text); break;
      default: break;  // the relative path is not kept
    }
  }
  // Extra data blocks up to the terminal block; a file may end without one.
  while (r.Has(at, 4)) {
    // A size below 4 is taken as the terminal block; 4 to 7 cannot hold a signature and fails the
    // decode.
    const std::uint32_t size = r.U32(at);
    if (size < 4) break;
    if (size < 8 || !r.Has(at, size)) return std::nullopt;
    if (r.U32(at + 4) == kPropertyStoreSignature) {
      // An id found in a later property store replaces an earlier one; a store without an id
      // changes nothing.
      if (auto id = ReadAppUserModelId(r, at + 8, at + size)) link.app_user_model_id = *id;
    }
    at += size;
  }
  return out;
}

// Maps an errno to a Win32 code chosen for the given operation, then to an HRESULT.
HRESULT LastErrorResult(int err, ErrnoContext context) { return HResultFromWin32(WinErrorFromErrno(err, context)); }

// Zeroes the facts first, so a target that cannot be mapped or stat'ed is recorded as absent.
// Example: an mtime of 1 s and 500 ns gives kFiletimeUnixEpoch + 10000000 + 5.
void FillTargetFacts(ShellLinkData& link) {
  link.file_attributes = 0;
  link.file_size = 0;
  link.write_time = 0;
  const auto host = ToHostPath(link.target_path);
  struct stat st{};
  if (!host || ::stat(host->c_str(), &st) != 0) return;
  // Only two attribute values are produced: directory or archive.
  link.file_attributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  link.file_size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint32_t>(st.st_size);
  link.write_time = kFiletimeUnixEpoch + static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10000000ull +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
}

}  // namespace

// An empty result means a text over 65535 units; a well-formed link is never empty, so callers can
// test for that.
std::string EncodeShellLink(const ShellLinkData& link) {
  for (WStringView s : {WStringView(link.target_path), WStringView(link.arguments), WStringView(link.description),
                        WStringView(link.working_directory), WStringView(link.icon_location),
                        WStringView(link.app_user_model_id)}) {
    if (!FitsString(s)) return std::string();
  }
  // Strings are always written in UTF-16. A field is written only when non-empty, so an empty
  // target means no LinkInfo, and Decode then leaves target_path empty.
  std::uint32_t flags = kIsUnicode;
  if (!link.target_path.empty()) flags |= kHasLinkInfo;
  if (!link.description.empty()) flags |= kHasName;
  if (!link.working_directory.empty()) flags |= kHasWorkingDir;
  if (!link.arguments.empty()) flags |= kHasArguments;
  if (!link.icon_location.empty()) flags |= kHasIconLocation;
  Writer w;
  w.U32(kHeaderSize);
  w.Guid(kClsidShellLink);
  w.U32(flags);
  w.U32(link.file_attributes);
  // All three header times get the target's write time.
  w.U64(link.write_time);  // creation
  w.U64(link.write_time);  // access
  w.U64(link.write_time);  // write
  w.U32(link.file_size);
  w.U32(static_cast<std::uint32_t>(link.icon_index));
  w.U32(static_cast<std::uint32_t>(link.show_command));
  w.U16(0);  // hot key
  w.U16(0);
  w.U32(0);
  w.U32(0);
  if (flags & kHasLinkInfo) WriteLinkInfo(w, link.target_path);
  if (flags & kHasName) WriteCountedString(w, link.description);
  if (flags & kHasWorkingDir) WriteCountedString(w, link.working_directory);
  if (flags & kHasArguments) WriteCountedString(w, link.arguments);
  if (flags & kHasIconLocation) WriteCountedString(w, link.icon_location);
  // The property-store block is written only for a non-empty id, so an empty id drops it from the
  // file.
  if (!link.app_user_model_id.empty()) WriteAppUserModelId(w, link.app_user_model_id);
  w.U32(0);  // terminal block
  return w.Take();
}

std::optional<ShellLinkData> DecodeShellLink(std::string_view bytes) {
  auto decoded = Decode(bytes);
  if (!decoded) return std::nullopt;
  return std::move(decoded->data);
}

// Clears the output first, so a failed call leaves it empty.
HRESULT ShellLink::Create(std::unique_ptr<ShellLink>* link) {
  if (link == nullptr) return E_INVALIDARG;
  link->reset();
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  link->reset(new ShellLink());
  return S_OK;
}

namespace {
// On a too-long value the field keeps its old content.
HRESULT Keep(WString& field, WStringView value) {
  if (!FitsString(value)) return E_INVALIDARG;
  field.assign(value);
  return S_OK;
}
}  // namespace

HRESULT ShellLink::SetPath(WStringView path) {
  // The network path read by Load is dropped before the new path is checked, so a rejected path
  // still clears it.
  network_path_.clear();
  return Keep(data_.target_path, path);
}
HRESULT ShellLink::SetArguments(WStringView arguments) { return Keep(data_.arguments, arguments); }
HRESULT ShellLink::SetDescription(WStringView description) { return Keep(data_.description, description); }
HRESULT ShellLink::SetWorkingDirectory(WStringView directory) { return Keep(data_.working_directory, directory); }
HRESULT ShellLink::SetIconLocation(WStringView path, std::int32_t index) {
  const HRESULT hr = Keep(data_.icon_location, path);
  if (Succeeded(hr)) data_.icon_index = index;
  return hr;
}

HRESULT ShellLink::GetPath(WString* path, std::size_t max_chars, std::uint32_t flags) const {
  if (path == nullptr || max_chars == 0) return E_INVALIDARG;
  // SLGP_UNCPRIORITY prefers the network path only when Load found one.
  const WString& source =
      (flags & SLGP_UNCPRIORITY) != 0 && !network_path_.empty() ? network_path_ : data_.target_path;
  *path = source.substr(0, max_chars - 1);
  // S_FALSE depends on the stored target, not on the cut text.
  return source.empty() ? S_FALSE : S_OK;
}

HRESULT ShellLink::GetArguments(WString* arguments) const {
  if (arguments == nullptr) return E_INVALIDARG;
  *arguments = data_.arguments;
  return S_OK;
}

HRESULT ShellLink::GetDescription(WString* description) const {
  if (description == nullptr) return E_INVALIDARG;
  *description = data_.description;
  return S_OK;
}

HRESULT ShellLink::GetIconLocation(WString* path, std::int32_t* index) const {
  if (path == nullptr || index == nullptr) return E_INVALIDARG;
  *path = data_.icon_location;
  *index = data_.icon_index;
  return S_OK;
}

// Only stages the id; GetAppUserModelId and Save see the old one until Commit.
HRESULT ShellLink::SetAppUserModelId(WStringView id) {
  if (!FitsString(id)) return E_INVALIDARG;
  pending_app_user_model_id_.assign(id);
  app_user_model_id_pending_ = true;
  return S_OK;
}

HRESULT ShellLink::Commit() {
  // Commit without a preceding set leaves the stored id as it is, while a staged empty id clears
  // it.
  if (app_user_model_id_pending_) data_.app_user_model_id = std::move(pending_app_user_model_id_);
  pending_app_user_model_id_.clear();
  app_user_model_id_pending_ = false;
  return S_OK;
}

HRESULT ShellLink::GetAppUserModelId(WString* id) const {
  if (id == nullptr) return E_INVALIDARG;
  *id = data_.app_user_model_id;
  return S_OK;
}

HRESULT ShellLink::Save(WStringView file, bool /*remember*/) {
  const auto host = ToHostPath(file);
  // An empty or unmappable destination is refused before the target facts are touched.
  if (!host || file.empty()) return HResultFromWin32(ERROR_PATH_NOT_FOUND);
  // Refreshes the attributes, size and write time from the target on each Save, overwriting
  // whatever Load read.
  FillTargetFacts(data_);
  const std::string bytes = EncodeShellLink(data_);
  if (bytes.empty()) return E_INVALIDARG;
  // Written beside the file and renamed over it, so that a reader sees the
  // old link or the new one, never a part.
  std::random_device random;
  // The temporary file sits in the destination's directory so the rename stays on one file system;
  // O_EXCL fails rather than reuse an existing name.
  const fs::path temp = host->parent_path() / (".lnk-" + std::to_string(random()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrorResult(errno, ErrnoContext::kCreateFile);
  std::size_t written = 0;
  // Retries on EINTR and continues after short writes; an error or a zero-byte write removes the
  // temporary file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return LastErrorResult(err, ErrnoContext::kWriteFile);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  struct stat st{};
  // Uses lstat, not stat: a directory at the destination is refused with access denied, while a
  // symbolic link there is itself replaced by rename, not followed.
  if (::lstat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::unlink(temp.c_str());
    return HResultFromWin32(ERROR_ACCESS_DENIED);
  }
  if (::rename(temp.c_str(), host->c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return LastErrorResult(err, ErrnoContext::kCreateFile);
  }
  // Runs only after the rename has succeeded, on the final path.
  GiveToInvokingUser(*host);
  return S_OK;
}

HRESULT ShellLink::Load(WStringView file, std::uint32_t /*mode*/) {
  const auto host = ToHostPath(file);
  if (!host) return HResultFromWin32(ERROR_PATH_NOT_FOUND);
  // The read is capped at kMaxLinkFileBytes.
  const std::optional<std::string> bytes = ReadFileNoFollow(*host, kMaxLinkFileBytes);
  if (!bytes) {
    if (errno == ENOENT) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    // EFBIG is reported like a malformed file, ENOENT as file not found, and every other errno as
    // access denied.
    return errno == EFBIG ? E_FAIL : HResultFromWin32(ERROR_ACCESS_DENIED);
  }
  auto decoded = Decode(*bytes);
  if (!decoded) return E_FAIL;
  // The object changes only on a successful decode; any failure above keeps its previous contents.
  data_ = std::move(decoded->data);
  network_path_ = std::move(decoded->network_path);
  // A staged but uncommitted id is discarded along with the old contents.
  pending_app_user_model_id_.clear();
  app_user_model_id_pending_ = false;
  return S_OK;
}

}  // namespace platform
