#pragma once
// Profile (ini) files: GetPrivateProfileStringW and
// WritePrivateProfileStringW for files of the environment, named by
// Windows paths. The files are UTF-8 text of "[section]" lines followed by
// "key=value" lines; sections and keys match case-insensitively, as on
// Windows, and blanks around keys and values do not count.
//
// Any thread and any process may read and write one file at the same time:
// a write rewrites the file under an exclusive lock on it, a read takes a
// shared lock, so a reader never sees half a write and two writers of
// different keys both keep their value. A file created here goes to the
// invoking user.
#include <cstddef>

#include "platform/wide.h"

namespace platform {

// The value of `key` in `section` of `file`, cut to `max_chars` - 1
// characters (the Windows buffer of max_chars characters holds the zero
// too); `fallback` (cut alike) when the file, the section or the key is
// missing or the file cannot be read.
WString GetPrivateProfileString(WStringView section, WStringView key, WStringView fallback, WStringView file,
                                std::size_t max_chars);

// Sets `key` in `section` of `file` to `value`, adding the section and the
// key when missing, creating the file when missing (not its folder). False
// when the file cannot be opened, read or written.
[[nodiscard]] bool WritePrivateProfileString(WStringView section, WStringView key, WStringView value,
                                             WStringView file);

}  // namespace platform
