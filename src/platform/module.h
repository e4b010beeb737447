#pragma once
// Modules of the environment. The program is one file; every address of it
// belongs to its main module. File names are Windows paths of the host file
// (a program outside every drive shows as Z:\...).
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

}  // namespace platform
