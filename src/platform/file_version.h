#pragma once
// Version information of files, as the Windows version functions give it.
//
// Our binaries carry a version record in the ELF section ".pelrin_version"
// (cmake/version_record.cpp, filled from the project's version): a
// VersionRecordHeader followed by UTF-16 key and value texts, each with its
// zero, ended by an empty key. A file without that section (any other file)
// has no version information.
//
// Sub-blocks that VerQueryValueW answers: "\VarFileInfo\Translation" (one
// language and code page pair, 4 bytes) and
// "\StringFileInfo\<language><code page as 8 hex digits>\<key>" (the value,
// its length in characters with its zero).
#include <cstdint>

#include "platform/wide.h"

namespace platform {

inline constexpr char kVersionSectionName[] = ".pelrin_version";
inline constexpr char kVersionRecordMagic[8] = {'P', 'L', 'R', 'N', 'V', 'E', 'R', '1'};

struct VersionRecordHeader {
  char magic[8];
  std::uint32_t size;  // bytes of the whole record, header included
  std::uint16_t language;
  std::uint16_t code_page;
};

// Size of the version information of `file` (a Windows path), 0 when it has
// none. `*handle` is set to 0.
std::uint32_t GetFileVersionInfoSizeW(WStringView file, std::uint32_t* handle);
// Copies up to `size` bytes of the version information into `data`.
bool GetFileVersionInfoW(WStringView file, std::uint32_t handle, std::uint32_t size, void* data);
// Points `*buffer` into `block` at the sub-block and sets `*length`.
bool VerQueryValueW(const void* block, WStringView sub_block, void** buffer, std::uint32_t* length);

}  // namespace platform
