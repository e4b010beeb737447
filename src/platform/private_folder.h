#pragma once
// Folders that only the running user can change, for files that are checked
// and then used (a downloaded program verified, then started): nobody else
// may swap such a file between the check and the use. Stateless; any thread.
#include "platform/wide.h"

namespace platform {

// Creates the folder at the Windows path `path` (and its missing parents)
// and makes sure that only the running user can change what it holds: the
// folder itself is a real folder (no link) owned by the user with mode 0700,
// and every folder above it is owned by the user or by root and not
// writable by others, unless it has the sticky bit (as /tmp). False, with
// nothing changed above the folder, when that cannot be had.
[[nodiscard]] bool EnsurePrivateFolder(WStringView path);

}  // namespace platform
