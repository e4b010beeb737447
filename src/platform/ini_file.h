#pragma once
// Profile (ini) files: GetPrivateProfileStringW and
// WritePrivateProfileStringW for files of the environment, named by
// Windows paths. The files are UTF-8 text of "[section]" lines followed by
// "key=value" lines; sections and keys match case-insensitively, as on
// Windows, and blanks around keys and values do not count.
//
// Any thread and any process may read and write one file at the same time.
// A write replaces the whole file (platform::ReplaceHostFile), so a reader,
// which takes no lock, and a process killed in the middle of a write see the
// old file or the new one, never a part. Writers take turns on an exclusive
// lock of the file, so two writers of different keys both keep their value;
// a writer waits for that lock a bounded time only. A file created here goes
// to the invoking user.
#include <chrono>
#include <cstddef>

#include "platform/wide.h"

namespace platform {

// The value of `key` in `section` of `file`, cut to `max_chars` - 1
// characters (the Windows buffer of max_chars characters holds the zero
// too); `fallback` (cut alike) when the file, the section or the key is
// missing or the file cannot be read.
WString GetPrivateProfileString(WStringView section, WStringView key, WStringView fallback, WStringView file,
                                std::size_t max_chars);

// How long a write waits at most for another writer's lock on the file.
inline constexpr std::chrono::milliseconds kProfileLockWaitMs{1000};

// Sets `key` in `section` of `file` to `value`, adding the section and the
// key when missing, creating the file when missing (not its folder). False
// when the file cannot be opened, read or written, or when another writer
// held its lock for longer than `lock_wait` (the file is then unchanged).
[[nodiscard]] bool WritePrivateProfileString(WStringView section, WStringView key, WStringView value,
                                             WStringView file,
                                             std::chrono::milliseconds lock_wait = kProfileLockWaitMs);

}  // namespace platform
