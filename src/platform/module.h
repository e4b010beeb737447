#pragma once
// Modules of the environment. The program is one file; every address of it
// belongs to its main module. File names are Windows paths of the host file
// (a program outside every drive shows as Z:\...). Libraries loaded at run
// time (LoadLibraryW) are ELF shared objects, whatever their file names say.
//
// Module handles need no release and stay valid for the life of the
// process: nothing unloads a library. Every function may be called from any
// thread.
#include <cstdint>

#include "platform/wide.h"

namespace platform {

struct ModuleObject;
using HMODULE = ModuleObject*;

inline constexpr std::uint32_t GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr std::uint32_t GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr std::uint32_t GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// A null name gives the main module; no other module is known by name.
HMODULE GetModuleHandleW(const WChar* module_name);

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, the module that holds
// `address` (a function or object of the program, or of a shared library it
// loaded). Module handles need no release.
bool GetModuleHandleExW(std::uint32_t flags, const void* address, HMODULE* module);

// The module's file path into `buffer` of `size` characters, zero-terminated.
// Returns the length without the zero; when the path does not fit, the
// truncated path, `size` as the result and ERROR_INSUFFICIENT_BUFFER in
// `*error` (may be null). 0 on failure. A null module is the main module.
std::uint32_t GetModuleFileNameW(HMODULE module, WChar* buffer, std::uint32_t size,
                                 std::uint32_t* error = nullptr);

// Loads the library at the Windows path `file_name` (a full path: there is
// no search order) and resolves all its symbols now; a library already
// loaded gives the same handle again. Null on failure, with the last error
// ERROR_MOD_NOT_FOUND (no such file, or a path that names no drive) or
// ERROR_BAD_EXE_FORMAT (the file is no loadable library here).
HMODULE LoadLibraryW(const WChar* file_name);

// The address of the export `name` of `module` (a null module is the main
// program); null with ERROR_PROC_NOT_FOUND when there is none.
void* GetProcAddress(HMODULE module, const char* name);

}  // namespace platform
