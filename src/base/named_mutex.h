#pragma once
// Named mutexes that mark a running instance or a running install across
// processes. The process keeps every mutex it created in one map from the
// full name to its handle, guarded by one mutex, until ReleaseNamedMutex or
// process exit; a process that dies lets go of its mutexes with it.
#include <string_view>

// True when another holder of the mutex already exists (or it cannot be
// opened for another reason than its absence); false when this call created
// it and now holds it. The full name is "Global\" + name when `global` is
// set, else the bare name.
bool AcquireNamedMutex(std::string_view name, bool global);

// True when this process kept the mutex: its handle is closed and forgotten,
// and with the last handle in any process gone the mutex disappears. False
// when the name is not kept.
bool ReleaseNamedMutex(std::string_view name, bool global);

