#include "platform/file_version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace platform {
namespace {

// Far beyond any real record; keeps a hostile file from sizing a big read.
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

bool ReadAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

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
  std::ifstream in(*host, std::ios::binary);
  if (!in) return std::nullopt;
  Elf64_Ehdr eh{};
  if (!ReadAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return std::nullopt;
  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  if (strtab.sh_size == 0 || strtab.sh_size > (1u << 24)) return std::nullopt;
  std::vector<char> names(strtab.sh_size + 1, '\0');
  if (!ReadAt(in, strtab.sh_offset, names.data(), strtab.sh_size)) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= strtab.sh_size || std::strcmp(&names[s.sh_name], kVersionSectionName) != 0) continue;
    if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(VersionRecordHeader) || s.sh_size > kMaxRecordBytes) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(s.sh_size);
    if (!ReadAt(in, s.sh_offset, bytes.data(), bytes.size())) return std::nullopt;
    if (!ValidRecord(bytes)) return std::nullopt;
    VersionRecordHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    bytes.resize(h.size);
    return bytes;
  }
  return std::nullopt;
}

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

WString Hex8(std::uint32_t v) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  WString out(8, u'0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
  return out;
}

}  // namespace

std::uint32_t GetFileVersionInfoSizeW(WStringView file, std::uint32_t* handle) {
  if (handle) *handle = 0;
  const auto record = ReadRecord(file);
  return record ? static_cast<std::uint32_t>(record->size()) : 0;
}

bool GetFileVersionInfoW(WStringView file, std::uint32_t, std::uint32_t size, void* data) {
  if (data == nullptr) return false;
  const auto record = ReadRecord(file);
  if (!record) return false;
  std::memcpy(data, record->data(), std::min<std::size_t>(size, record->size()));
  return size >= sizeof(VersionRecordHeader);
}

bool VerQueryValueW(const void* block, WStringView sub_block, void** buffer, std::uint32_t* length) {
  if (block == nullptr || buffer == nullptr || length == nullptr) return false;
  auto* base = static_cast<std::uint8_t*>(const_cast<void*>(block));
  VersionRecordHeader h;
  std::memcpy(&h, base, sizeof h);
  if (std::memcmp(h.magic, kVersionRecordMagic, sizeof h.magic) != 0 || h.size < sizeof h) return false;
  const auto parts = Split(sub_block);
  if (parts.size() == 2 && EqualsNoCase(parts[0], u"VarFileInfo") && EqualsNoCase(parts[1], u"Translation")) {
    *buffer = base + offsetof(VersionRecordHeader, language);
    *length = 4;
    return true;
  }
  if (parts.size() != 3 || !EqualsNoCase(parts[0], u"StringFileInfo") ||
      !EqualsNoCase(parts[1], Hex8((std::uint32_t{h.language} << 16) | h.code_page))) {
    return false;
  }
  // Walk the key/value texts; each is read up to its zero within the record.
  const std::size_t units = (h.size - sizeof h) / 2;
  std::uint8_t* const strings = base + sizeof h;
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
    const WString key = text_at(i);
    if (key.empty() || i >= units) return false;
    ++i;  // the key's zero
    const std::size_t value_start = i;
    text_at(i);
    if (i >= units) return false;  // a value must end in a zero inside the record
    ++i;
    if (EqualsNoCase(key, parts[2])) {
      *buffer = strings + 2 * value_start;
      *length = static_cast<std::uint32_t>(i - value_start);
      return true;
    }
  }
  return false;
}

}  // namespace platform
