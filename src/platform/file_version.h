#pragma once
// Version information of files, as the Windows version functions give it.
//
// Our binaries carry a version record in the ELF section ".pelrin_version"
// (cmake/version_record.cpp, filled from the project's version): a
// VersionRecordHeader followed by UTF-16 key and value texts, each with its
// zero, ended by an empty key. A file without that section (any other file)
// has no version information.
//
// GetFileVersionInfoW hands out the record followed by a VS_FIXEDFILEINFO
// whose file and product versions are read from the record's "FileVersion"
// and "ProductVersion" texts (four numbers joined by dots; a text that is
// not of that form leaves the fixed part without its signature).
//
// Sub-blocks that VerQueryValueW answers: "\" (the VS_FIXEDFILEINFO, only
// when it carries its signature), "\VarFileInfo\Translation" (one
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

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

struct VS_FIXEDFILEINFO {
  std::uint32_t dwSignature;
  std::uint32_t dwStrucVersion;
  std::uint32_t dwFileVersionMS;  // high word: first number, low word: second
  std::uint32_t dwFileVersionLS;  // high word: third number, low word: fourth
  std::uint32_t dwProductVersionMS;
  std::uint32_t dwProductVersionLS;
  std::uint32_t dwFileFlagsMask;
  std::uint32_t dwFileFlags;
  std::uint32_t dwFileOS;
  std::uint32_t dwFileType;
  std::uint32_t dwFileSubtype;
  std::uint32_t dwFileDateMS;
  std::uint32_t dwFileDateLS;
};

// Size of the version information of `file` (a Windows path), 0 when it has
// none. `*handle` is set to 0.
std::uint32_t GetFileVersionInfoSizeW(WStringView file, std::uint32_t* handle);
// Copies up to `size` bytes of the version information into `data`.
bool GetFileVersionInfoW(WStringView file, std::uint32_t handle, std::uint32_t size, void* data);
// Points `*buffer` into `block` at the sub-block and sets `*length`.
bool VerQueryValueW(const void* block, WStringView sub_block, void** buffer, std::uint32_t* length);

}  // namespace platform
