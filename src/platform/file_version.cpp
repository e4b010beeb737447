/*
 * Reads a version record from a named section of a 64-bit little-endian ELF file and serves it
 * through Windows-style version calls. ReadRecord finds the section through the section-name
 * table, checks the record header and trims the bytes to the size the header declares.
 * ReadVersionBlock then appends a VS_FIXEDFILEINFO that FixedInfoOf builds from the FileVersion
 * and ProductVersion texts. GetFileVersionInfoSizeW and GetFileVersionInfoW each read the file
 * anew, so the size and the copy come from separate reads. VerQueryValueW touches only the
 * caller's buffer: it splits the sub-block on backslashes and returns pointers into that buffer,
 * located by FindText's walk over the key/value texts.
 */
#include "platform/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/no_follow_file.h"
#include "platform/paths.h"

namespace platform {
namespace {

// Far beyond any real record; keeps a hostile file from sizing a big read.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

// Reads exactly `size` bytes at `offset`, retrying after EINTR and carrying on after short reads.
// A zero read (end of file) or any other error gives false, so a truncated file is refused rather
// than padded.
bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the descriptor it holds when it goes.
struct ClosingFd {
  // A negative value means there is nothing to close, so the result of a failed open can be held
  // as well.
  int fd;
  ~ClosingFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The record must start with the magic, and its declared size must be at least the 16-byte header
// and at most the bytes read. The text part must be a whole number of UTF-16 units: for example,
// size 22 leaves 6 bytes, which is three units.
bool ValidRecord(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < sizeof(VersionRecordHeader)) return false;
  VersionRecordHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return std::memcmp(h.magic, kVersionRecordMagic, sizeof h.magic) == 0 && h.size >= sizeof h &&
         h.size <= bytes.size() && (h.size - sizeof h) % 2 == 0;
}

// The version record of an ELF file, or nothing.
std::optional<std::vector<std::uint8_t>> ReadRecord(WStringView file) {
  const auto host = ToHostPath(file);
  if (!host) return std::nullopt;
  // ClosingFd closes the descriptor on every return below.
  const ClosingFd file_fd{OpenExistingNoFollow(*host, O_RDONLY)};
  if (file_fd.fd < 0) return std::nullopt;
  const int in = file_fd.fd;
  Elf64_Ehdr eh{};
  if (!ReadAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  // Only 64-bit little-endian ELF with standard-size section headers and an in-range section-name
  // index is read. Anything else, non-ELF files included, has no version information.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  // The whole section header table is read at once. e_shnum is 16-bit, so the table holds at most
  // 65535 entries.
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return std::nullopt;
  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  // Caps the name table at 16 MiB (1 << 24 bytes) before anything is allocated for it.
  if (strtab.sh_size == 0 || strtab.sh_size > (1u << 24)) return std::nullopt;
  // The extra zero byte makes strcmp on the last name stop inside the buffer even when the table
  // lacks its own final zero.
  std::vector<char> names(strtab.sh_size + 1, '\0');
  if (!ReadAt(in, strtab.sh_offset, names.data(), strtab.sh_size)) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    // A name offset outside the table skips that section. The first section with the matching name
    // decides the result: if it is invalid, the search ends instead of trying a later section.
    if (s.sh_name >= strtab.sh_size || std::strcmp(&names[s.sh_name], kVersionSectionName) != 0) continue;
    // A SHT_NOBITS section has no bytes in the file, so it cannot hold a record. The size bounds
    // keep the read between the header size and kMaxRecordBytes.
    if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(VersionRecordHeader) || s.sh_size > kMaxRecordBytes) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(s.sh_size);
    if (!ReadAt(in, s.sh_offset, bytes.data(), bytes.size())) return std::nullopt;
    if (!ValidRecord(bytes)) return std::nullopt;
    VersionRecordHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // Drops section bytes past the declared size, so the fixed part appended later sits exactly at
    // h.size, where VerQueryValueW looks for it.
    bytes.resize(h.size);
    return bytes;
  }
  return std::nullopt;
}

// Splits on backslashes and drops empty pieces, so a leading, trailing or doubled backslash adds
// nothing and a lone backslash gives no parts.
std::vector<WStringView> Split(WStringView path) {
  std::vector<WStringView> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t sep = path.find(u'\\', start);
    const WStringView part = path.substr(start, sep == WStringView::npos ? WStringView::npos : sep - start);
    if (!part.empty()) parts.push_back(part);
    if (sep == WStringView::npos) break;
    start = sep + 1;
  }
  return parts;
}

// Writes eight lowercase hex digits, most significant first and zero-padded; for example,
// 0x040904B0 gives 040904b0.
WString Hex8(std::uint32_t v) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  WString out(8, u'0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
  return out;
}

// The position (in UTF-16 units after the header) and length (with its zero)
// of the value of `key` among the record's texts.
std::optional<std::pair<std::size_t, std::uint32_t>> FindText(const std::uint8_t* base, const VersionRecordHeader& h,
                                                               WStringView key) {
  // Walk the key/value texts; each is read up to its zero within the record.
  const std::size_t units = (h.size - sizeof h) / 2;
  const std::uint8_t* const strings = base + sizeof h;
  // Uses memcpy instead of a char16_t pointer read because the record bytes have no alignment
  // guarantee.
  auto unit_at = [&](std::size_t i) {
    char16_t c;
    std::memcpy(&c, strings + 2 * i, 2);
    return c;
  };
  auto text_at = [&](std::size_t& i) {
    WString s;
    while (i < units && unit_at(i) != u'\0') s.push_back(unit_at(i++));
    return s;
  };
  std::size_t i = 0;
  while (i < units) {
    const WString name = text_at(i);
    // An empty key ends the list and so ends the search with nothing. A key that runs to the end
    // of the record without its zero also gives nothing.
    if (name.empty() || i >= units) return std::nullopt;
    ++i;  // the key's zero
    // Records where the value begins, in UTF-16 units counted from the end of the header.
    const std::size_t value_start = i;
    text_at(i);
    if (i >= units) return std::nullopt;  // a value must end in a zero inside the record
    ++i;
    // The first matching key wins. The length counts the value's zero: for the value 1.0 starting
    // at unit 10 with its zero at 13, i ends at 14, giving (10, 4).
    if (EqualsNoCase(name, key)) return std::make_pair(value_start, static_cast<std::uint32_t>(i - value_start));
  }
  return std::nullopt;
}

// "a.b.c.d" of 16-bit numbers as the two 32-bit halves of a fixed version.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseFourPartVersion(WStringView text) {
  std::uint32_t fields[4] = {};
  std::size_t field = 0;
  bool digit_seen = false;
  for (const char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      fields[field] = fields[field] * 10 + static_cast<std::uint32_t>(c - u'0');
      // The check runs after every digit, so a field is rejected before its value could grow far
      // past 16 bits.
      if (fields[field] > 0xFFFF) return std::nullopt;
      digit_seen = true;
    } else if (c == u'.' && digit_seen && field + 1 < 4) {
      ++field;
      digit_seen = false;
    } else {
      return std::nullopt;
    }
  }
  // Rejects texts with fewer than four fields and a trailing dot.
  if (field != 3 || !digit_seen) return std::nullopt;
  return std::make_pair((fields[0] << 16) | fields[1], (fields[2] << 16) | fields[3]);
}

// The fixed part that follows a valid record.
VS_FIXEDFILEINFO FixedInfoOf(const std::vector<std::uint8_t>& record) {
  // Starts all zero, so without a usable FileVersion the fixed part has no signature and
  // VerQueryValueW refuses the root sub-block.
  VS_FIXEDFILEINFO fixed{};
  VersionRecordHeader h;
  std::memcpy(&h, record.data(), sizeof h);
  auto version_of = [&](WStringView key) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const auto found = FindText(record.data(), h, key);
    // FindText always counts the zero, so the length is at least 1. The check protects the `- 1`
    // below from wrapping.
    if (!found || found->second == 0) return std::nullopt;
    WString text(found->second - 1, u'\0');
    // Copies the value out without its zero into an aligned string for parsing.
    std::memcpy(text.data(), record.data() + sizeof h + 2 * found->first, text.size() * 2);
    return ParseFourPartVersion(text);
  };
  const auto file = version_of(u"FileVersion");
  if (!file) return fixed;
  // A missing or malformed ProductVersion falls back to the file version.
  const auto product = version_of(u"ProductVersion").value_or(*file);
  fixed.dwSignature = kFixedFileInfoSignature;
  fixed.dwStrucVersion = 0x00010000;
  fixed.dwFileVersionMS = file->first;
  fixed.dwFileVersionLS = file->second;
  fixed.dwProductVersionMS = product.first;
  fixed.dwProductVersionLS = product.second;
  fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  fixed.dwFileType = 1;         // VFT_APP
  return fixed;
}

// The record as the version functions hand it out: the record, then its
// fixed part.
std::optional<std::vector<std::uint8_t>> ReadVersionBlock(WStringView file) {
  auto record = ReadRecord(file);
  if (!record) return std::nullopt;
  const VS_FIXEDFILEINFO fixed = FixedInfoOf(*record);
  // Appends the fixed part at the trimmed record's end, where h.size points.
  const std::size_t at = record->size();
  record->resize(at + sizeof fixed);
  std::memcpy(record->data() + at, &fixed, sizeof fixed);
  return record;
}

}  // namespace

// Builds the whole block just to measure it: the trimmed record plus sizeof(VS_FIXEDFILEINFO).
std::uint32_t GetFileVersionInfoSizeW(WStringView file, std::uint32_t* handle) {
  if (handle) *handle = 0;
  const auto record = ReadVersionBlock(file);
  return record ? static_cast<std::uint32_t>(record->size()) : 0;
}

// Reads the file again and copies at most `size` bytes of the block. The handle argument is
// ignored.
bool GetFileVersionInfoW(WStringView file, std::uint32_t, std::uint32_t size, void* data) {
  if (data == nullptr) return false;
  const auto record = ReadVersionBlock(file);
  if (!record) return false;
  std::memcpy(data, record->data(), std::min<std::size_t>(size, record->size()));
  return size >= sizeof(VersionRecordHeader);
}

// Works only on the caller's block. The header is checked for its magic and minimum size, and the
// fixed part is taken to follow at h.size, where ReadVersionBlock placed it.
bool VerQueryValueW(const void* block, WStringView sub_block, void** buffer, std::uint32_t* length) {
  if (block == nullptr || buffer == nullptr || length == nullptr) return false;
  auto* base = static_cast<std::uint8_t*>(const_cast<void*>(block));
  VersionRecordHeader h;
  std::memcpy(&h, base, sizeof h);
  if (std::memcmp(h.magic, kVersionRecordMagic, sizeof h.magic) != 0 || h.size < sizeof h) return false;
  const auto parts = Split(sub_block);
  // A sub-block with no parts is the root, which means the fixed part.
  if (parts.empty()) {
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, base + h.size, sizeof fixed);
    if (fixed.dwSignature != kFixedFileInfoSignature) return false;
    *buffer = base + h.size;
    *length = sizeof fixed;
    return true;
  }
  // The translation pair is the header's adjacent language and code_page fields, four bytes
  // starting at the language field.
  if (parts.size() == 2 && EqualsNoCase(parts[0], u"VarFileInfo") && EqualsNoCase(parts[1], u"Translation")) {
    *buffer = base + offsetof(VersionRecordHeader, language);
    *length = 4;
    return true;
  }
  // The middle part must name the record's own language and code page, formed as Hex8 of language
  // << 16 | code_page. For example, language 0x0409 with code page 0x04B0 expects 040904b0.
  if (parts.size() != 3 || !EqualsNoCase(parts[0], u"StringFileInfo") ||
      !EqualsNoCase(parts[1], Hex8((std::uint32_t{h.language} << 16) | h.code_page))) {
    return false;
  }
  // The length handed back is in UTF-16 units, including the zero.
  const auto found = FindText(base, h, parts[2]);
  if (!found) return false;
  *buffer = base + sizeof h + 2 * found->first;
  *length = found->second;
  return true;
}

}  // namespace platform
