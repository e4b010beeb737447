#pragma once
// The named mutexes that keep two installers from doing the same job at
// once. A download-only run (install action 1) holds a singleton of its own
// channel, so download-only runs for different channels go side by side;
// every other run shares one machine-wide singleton.
//
// The mutexes live in the process-wide table of AcquireNamedMutex (its own
// lock), so any thread may call these. Callers pass the install source's
// channel id, the install action and whether the process is elevated to
// both operations, so that release names the mutex that was taken.
#include <cstdint>
#include <string>

#include "platform/win_error.h"

namespace tool {

inline constexpr std::int32_t kInstallActionDownloadOnly = 1;

// True when this process may not go on as the single installer of this
// kind of run: another process holds the singleton (`failure`, when given,
// is ERROR_SUCCESS), or it could be neither opened nor made (`failure`
// holds the Windows error: no other installer is known). False when this
// process now holds it. `global` is honoured only by download-only runs;
// every other run takes the global singleton.
[[nodiscard]] bool AcquireSingletonMutex(std::uint64_t channel_id, int install_action, bool global,
                                         platform::WinError* failure = nullptr);
// True when this process held that singleton and has now let it go; false
// (nothing changed) when it did not hold it.
bool ReleaseSingletonMutex(std::uint64_t channel_id, int install_action, bool global);

// "PelrinInstaller.exe_is_installing", the mutex a running install holds.
std::string InstallingMutexName();

}  // namespace tool
