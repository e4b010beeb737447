#pragma once
// Paths of the running program (Windows paths, wide text).
#include "platform/wide.h"

// Full path of the program file, at most 260 characters.
WString GetExePath();
// GetExePath taken once per process; every call returns a copy. Thread-safe.
WString GetExePathCached();
// The file-name part of GetExePath ("C:\a\setup.exe" -> "setup.exe").
WString GetExeFileName();
// GetExeFileName without its last extension: "setup.beta.exe" ->
// "setup.beta", a name without a dot stays whole, ".exe" gives "".
WString GetExeStem();
// Folder of the module that holds this code; empty when it cannot be told.
WString GetModuleDirectory();
