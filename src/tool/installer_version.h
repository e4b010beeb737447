#pragma once
// The installer's own file version as text. Keeps no state; any thread may
// call it.
#include <string>

#include "platform/wide.h"

// "a.b.c.d" of the fixed file version (not the product version) of the
// module that holds the installer's code; "1.0.0.0" when any step of reading
// it fails.
std::string GetInstallerVersion();

// The same for the file `file` (a Windows path).
std::string FileVersionTextOf(WStringView file);
