#pragma once
// Folders, embedded resources and version information of files. Paths are
// Windows paths.
#include <cstdint>

#include "platform/module.h"
#include "platform/resources.h"
#include "platform/wide.h"

// True when anything exists at `path`; otherwise whether creating the folder
// and its missing parents succeeded. False for an empty path.
bool EnsureDirectory(WStringView path);

// Writes the resource (`name`, `type`) of `module` to `target`, creating the
// target's missing parent folders and replacing an existing file. Returns 0
// on success and also when there is nothing to do (null module or name,
// empty target or type) or the resource is missing or empty; otherwise the
// system error of creating or writing the file.
std::uint32_t ExtractResourceToFile(platform::HMODULE module, platform::LPCWSTR name, WStringView target,
                                    platform::LPCWSTR type);

// The FileVersion text of the file's version information, without trailing
// zero units; empty when the file has none.
WString GetFileVersionText(WStringView file);
