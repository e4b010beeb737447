#pragma once
// Windows result codes of the environment layer. Operations that stand in for
// Windows calls report these numbers, so that the code above the layer can
// compare and log them as it would on Windows.
#include <cstdint>

namespace platform {

using WinError = std::uint32_t;

inline constexpr WinError ERROR_SUCCESS = 0;
inline constexpr WinError ERROR_INVALID_FUNCTION = 1;
inline constexpr WinError ERROR_FILE_NOT_FOUND = 2;
inline constexpr WinError ERROR_PATH_NOT_FOUND = 3;
inline constexpr WinError ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr WinError ERROR_ACCESS_DENIED = 5;
inline constexpr WinError ERROR_INVALID_HANDLE = 6;
inline constexpr WinError ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr WinError ERROR_BAD_FORMAT = 11;
inline constexpr WinError ERROR_INVALID_DATA = 13;
inline constexpr WinError ERROR_OUTOFMEMORY = 14;
inline constexpr WinError ERROR_WRITE_FAULT = 29;
inline constexpr WinError ERROR_READ_FAULT = 30;
inline constexpr WinError ERROR_GEN_FAILURE = 31;
inline constexpr WinError ERROR_SHARING_VIOLATION = 32;
inline constexpr WinError ERROR_LOCK_VIOLATION = 33;
inline constexpr WinError ERROR_NOT_SUPPORTED = 50;
inline constexpr WinError ERROR_FILE_EXISTS = 80;
inline constexpr WinError ERROR_INVALID_PARAMETER = 87;
inline constexpr WinError ERROR_DISK_FULL = 112;
inline constexpr WinError ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr WinError ERROR_INVALID_NAME = 123;
inline constexpr WinError ERROR_MOD_NOT_FOUND = 126;
inline constexpr WinError ERROR_PROC_NOT_FOUND = 127;
inline constexpr WinError ERROR_DIR_NOT_EMPTY = 145;
inline constexpr WinError ERROR_BAD_PATHNAME = 161;
inline constexpr WinError ERROR_BUSY = 170;
inline constexpr WinError ERROR_ALREADY_EXISTS = 183;
inline constexpr WinError ERROR_BAD_EXE_FORMAT = 193;
inline constexpr WinError ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr WinError ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr WinError ERROR_MORE_DATA = 234;
inline constexpr WinError ERROR_NO_MORE_ITEMS = 259;
inline constexpr WinError ERROR_DIRECTORY = 267;
inline constexpr WinError ERROR_NOT_OWNER = 288;
inline constexpr WinError ERROR_TOO_MANY_POSTS = 298;
inline constexpr WinError ERROR_PARTIAL_COPY = 299;
inline constexpr WinError ERROR_INVALID_ADDRESS = 487;
inline constexpr WinError ERROR_NO_TOKEN = 1008;
inline constexpr WinError ERROR_BADDB = 1009;
inline constexpr WinError ERROR_BADKEY = 1010;
inline constexpr WinError ERROR_CANTOPEN = 1011;
inline constexpr WinError ERROR_CANTREAD = 1012;
inline constexpr WinError ERROR_CANTWRITE = 1013;
inline constexpr WinError ERROR_KEY_DELETED = 1018;
inline constexpr WinError ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr WinError ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr WinError ERROR_NO_ASSOCIATION = 1155;
inline constexpr WinError ERROR_NOT_FOUND = 1168;
inline constexpr WinError ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr WinError ERROR_MAPPED_ALIGNMENT = 1132;
inline constexpr WinError ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr WinError ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr WinError ERROR_TIMEOUT = 1460;
inline constexpr WinError ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr WinError ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr WinError ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr WinError ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr WinError ERROR_INVALID_STATE = 5023;

// Exit code of a process that is still running.
inline constexpr std::uint32_t STILL_ACTIVE = 259;

// Results of the wait operations.
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_ABANDONED = 0x80;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;

// What the failed call was doing; a few errno values mean different things
// to Windows depending on it (ENOENT while creating a file means its folder
// is missing; ENOSPC in shared memory means memory, not disk).
enum class ErrnoContext {
  kAny,           // opening, reading, querying
  kCreateFile,    // creating or truncating a file
  kWriteFile,     // writing file contents
  kNamedObject,   // creating or opening a named shared-memory object
};

// The Windows code closest to a POSIX errno value: the one mapping of the
// environment layer, a table in win_error.cpp.
[[nodiscard]] WinError WinErrorFromErrno(int err, ErrnoContext context = ErrnoContext::kAny);

}  // namespace platform
