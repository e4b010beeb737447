#pragma once
// Files that carry a version record of their own, for tests of the version
// functions: a minimal ELF file with a ".pelrin_version" section.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace test_support {

// A version record (header and UTF-16 key/value texts, each with its zero).
std::vector<std::uint8_t> VersionRecord(std::uint16_t language, std::uint16_t code_page,
                                        std::u16string_view strings);

// Writes a minimal ELF file whose ".pelrin_version" section holds `record`.
void WriteElfWithVersionSection(const std::filesystem::path& file, const std::vector<std::uint8_t>& record);

}  // namespace test_support
