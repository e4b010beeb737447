#pragma once
// Resources of the program: files under resources/ compiled into it at build
// time (see pelrin_add_resources in cmake/pelrin.cmake) and found by type and
// name, with the find / size / load / lock steps of the Windows functions.
//
// Types and names are integer ids (MAKEINTRESOURCEW) or texts; texts compare
// case-insensitively and "#123" stands for the id 123, as on Windows.
// Resource data is read-only and lives as long as the process.
#include <cstddef>
#include <cstdint>

#include "platform/module.h"
#include "platform/wide.h"

namespace platform {

using LPCWSTR = const WChar*;

inline LPCWSTR MAKEINTRESOURCEW(std::uint16_t id) {
  return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCWSTR p) { return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0; }

inline LPCWSTR const RT_ICON = MAKEINTRESOURCEW(3);
inline LPCWSTR const RT_RCDATA = MAKEINTRESOURCEW(10);
inline LPCWSTR const RT_GROUP_ICON = MAKEINTRESOURCEW(14);
inline LPCWSTR const RT_VERSION = MAKEINTRESOURCEW(16);

// One embedded file. `type` and `name` are "#<id>" or an upper-case text.
struct EmbeddedResource {
  const char* type;
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Made by the generated table of a program: adds its resources to the main
// module for the life of the process. Tables are registered during static
// initialisation, before any lookup.
class ResourceTableRegistration {
 public:
  ResourceTableRegistration(const EmbeddedResource* table, std::size_t count);
};

// Tests only: takes `table` (added by a ResourceTableRegistration) out of the
// main module again, so a test that added resources of its own leaves the
// process's as it found them. Any thread; a resource found before stays
// readable as long as its table lives.
void RemoveResourceTableForTesting(const EmbeddedResource* table);

using HRSRC = const EmbeddedResource*;
using HGLOBAL = void*;

// Null when the module has no such resource (`*error`, when given, is then
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type, std::uint32_t* error = nullptr);
std::uint32_t SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL loaded);
// Obsolete on Windows as well: does nothing and returns false.
bool FreeResource(HGLOBAL loaded);

}  // namespace platform
