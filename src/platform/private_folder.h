#pragma once
// Folders that only the running user can change, for files that are checked
// and then used (a downloaded program verified, then started): nobody else
// may swap such a file between the check and the use. Stateless; any thread.
#include <optional>

#include "platform/wide.h"

namespace platform {

// Creates the folder at the Windows path `path` (and its missing parents)
// and makes sure that only the running user can change what it holds: the
// folder itself is a real folder (no link) owned by the user with mode 0700,
// and every folder above it is owned by the user or by root and not
// writable by others, unless it has the sticky bit (as /tmp). False, with
// nothing changed above the folder, when that cannot be had.
[[nodiscard]] bool EnsurePrivateFolder(WStringView path);

// Whether nobody but the running user (and root) can change the file at the
// Windows path `path` or what its folder holds, as code loaded from it needs:
// the file is a regular file owned by the user or by root and writable by
// neither group nor others; its folder likewise (a sticky folder does not
// do, since others could still add files to it); every folder above as
// EnsurePrivateFolder asks. A link must pass in its own folder and in the
// folder it points into. False when the file is missing.
[[nodiscard]] bool OnlyUserCanChangeFile(WStringView path);

// A new folder inside the folder `parent` (a Windows path, created when
// missing), named `name_prefix` followed by six random characters, as
// mkdtemp makes it: created in one step with mode 0700, so its name cannot
// be guessed in advance and nobody else can enter it. Its Windows path, or
// nothing when it could not be made.
[[nodiscard]] std::optional<WString> CreateUniquePrivateFolder(WStringView parent, WStringView name_prefix);

}  // namespace platform
