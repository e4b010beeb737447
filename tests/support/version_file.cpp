/*
 * Builds test files that carry a version record. VersionRecord puts a header before the raw UTF-16
 * texts. WriteElfWithVersionSection wraps a record in a minimal 64-bit little-endian ELF file with
 * a null section, a name table and the version section.
 */
#include "support/version_file.h"

#include <elf.h>

#include <cstring>
#include <string>

#include "platform/file_version.h"
#include "support/temp_dir.h"

namespace test_support {

std::vector<std::uint8_t> VersionRecord(std::uint16_t language, std::uint16_t code_page,
                                        std::u16string_view strings) {
  platform::VersionRecordHeader h{};
  std::memcpy(h.magic, platform::kVersionRecordMagic, sizeof h.magic);
  // The size is the header plus two bytes per UTF-16 unit; for 10 units it is sizeof h + 20.
  h.size = static_cast<std::uint32_t>(sizeof h + strings.size() * 2);
  h.language = language;
  h.code_page = code_page;
  std::vector<std::uint8_t> out(h.size);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, strings.data(), strings.size() * 2);
  return out;
}

void WriteElfWithVersionSection(const std::filesystem::path& file, const std::vector<std::uint8_t>& record) {
  // The names start at offsets 1 (".shstrtab") and 11 (".pelrin_version"), matching the sh_name
  // values below. sizeof names is 28, counting the literal's own final zero.
  const char names[] = "\0.shstrtab\0.pelrin_version\0";
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;
  // Layout: the 64-byte ELF header, the names at 64, the record at 92, then the three section
  // headers, so e_shoff is 92 plus the record's size.
  const std::size_t names_at = sizeof eh;
  const std::size_t record_at = names_at + sizeof names;
  eh.e_shoff = record_at + record.size();
  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = names_at;
  sh[1].sh_size = sizeof names;
  sh[2].sh_name = 11;
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_offset = record_at;
  sh[2].sh_size = record.size();
  std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
  bytes.append(names, sizeof names);
  bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
  bytes.append(reinterpret_cast<const char*>(sh), sizeof sh);
  WriteFile(file, bytes);
}

}  // namespace test_support
