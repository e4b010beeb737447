#pragma once
// Named mutexes that mark a running instance or a running install across
// processes. The process keeps every mutex it created in one map from the
// full name to its handle, guarded by one mutex, until ReleaseNamedMutex or
// process exit; a process that dies lets go of its mutexes with it.
#include <string_view>

#include "platform/win_error.h"

// True when this process may not go on as the mutex's holder: another holder
// exists (`failure`, when given, is ERROR_SUCCESS) or the mutex could be
// neither opened nor made (`failure` holds the Windows error; without
// `failure` the error is logged here); false when this call created it and now holds it. The full
// name is "Global\" + name when `global` is set, else the bare name.
bool AcquireNamedMutex(std::string_view name, bool global, platform::WinError* failure = nullptr);

// True when this process kept the mutex: its handle is closed and forgotten,
// and with the last handle in any process gone the mutex disappears. False
// when the name is not kept.
bool ReleaseNamedMutex(std::string_view name, bool global);

