#pragma once
// The registry of the environment, with the operations and result codes of
// the Windows registry functions.
//
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are SQLite databases under
// registry/ in the environment root ("hklm.db", "hkcu.db");
// HKEY_CLASSES_ROOT is a view of HKEY_LOCAL_MACHINE\Software\Classes. Key and
// value names compare case-insensitively and keep the case they were created
// with; values keep their type and their bytes as written, whatever the type
// says. Subkeys enumerate in case-insensitive name order, values in the order
// they were first written. There is a single view: KEY_WOW64_64KEY and
// KEY_WOW64_32KEY are accepted and change nothing.
//
// Names are read up to their first zero unit, as the Windows functions read
// their zero-terminated arguments.
//
// Threading and processes: every function may be called from any thread;
// each call is one SQLite transaction, so concurrent processes and threads
// see each call whole (write-ahead log, busy timeout). A handle is owned by
// whoever opened it and is closed with RegCloseKey; a handle whose key was
// deleted answers ERROR_KEY_DELETED. Handles are not inherited across fork.
#include <cstdint>

#include "platform/wide.h"
#include "platform/win_error.h"

namespace platform {

struct RegKeyObject;
using HKEY = RegKeyObject*;
using REGSAM = std::uint32_t;

// Predefined keys. They need no opening and are never closed for real.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});

// Value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Access rights of a key handle.
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// Options and dispositions of RegCreateKeyEx.
inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_OPTION_VOLATILE = 1;
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Longest key name (one path component) in characters.
inline constexpr std::size_t kMaxRegKeyNameChars = 255;

// Opens root\sub_key; an empty sub_key opens root itself again.
// ERROR_FILE_NOT_FOUND when the key does not exist.
WinError RegOpenKeyEx(HKEY root, WStringView sub_key, std::uint32_t options, REGSAM sam,
                      HKEY* result);

// Opens root\sub_key, creating it and every missing parent first.
// `disposition` (may be null) tells which of the two happened. Creating
// under a handle needs KEY_CREATE_SUB_KEY on it. `options` may be
// REG_OPTION_VOLATILE, which is kept like a non-volatile key here.
WinError RegCreateKeyEx(HKEY root, WStringView sub_key, std::uint32_t options, REGSAM sam,
                        HKEY* result, std::uint32_t* disposition);

WinError RegCloseKey(HKEY key);

// Reads a value. With `data` null, reports type and size only. With a buffer
// smaller than the data, fills nothing, sets *size to the size needed and
// returns ERROR_MORE_DATA. `type` may be null. Needs KEY_QUERY_VALUE.
WinError RegQueryValueEx(HKEY key, WStringView value_name, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t* size);

// Stores `size` bytes of `data` (may be null when size is 0) as they are,
// under `type`. An empty name is the key's default value. Needs
// KEY_SET_VALUE.
WinError RegSetValueEx(HKEY key, WStringView value_name, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t size);

// Needs KEY_SET_VALUE; ERROR_FILE_NOT_FOUND when there is no such value.
WinError RegDeleteValue(HKEY key, WStringView value_name);

// Deletes root\sub_key with its values. ERROR_ACCESS_DENIED while it has
// subkeys (and for a predefined key), ERROR_FILE_NOT_FOUND when missing.
WinError RegDeleteKey(HKEY root, WStringView sub_key);
WinError RegDeleteKeyEx(HKEY root, WStringView sub_key, REGSAM sam, std::uint32_t reserved);

// The subkey at `index` in name order. `*name_chars` is the buffer's size
// in characters on the way in and the name's length without its zero on the
// way out; ERROR_MORE_DATA when the name and its zero do not fit,
// ERROR_NO_MORE_ITEMS past the last one. Needs KEY_ENUMERATE_SUB_KEYS.
WinError RegEnumKeyEx(HKEY key, std::uint32_t index, WChar* name, std::uint32_t* name_chars);

// The value at `index` in the order values were first written; buffers work
// as for RegEnumKeyEx (name) and RegQueryValueEx (data). Needs
// KEY_QUERY_VALUE.
WinError RegEnumValue(HKEY key, std::uint32_t index, WChar* name, std::uint32_t* name_chars,
                      std::uint32_t* type, std::uint8_t* data, std::uint32_t* size);

// Counts and longest names of a key's subkeys and values (each may be null).
WinError RegQueryInfoKey(HKEY key, std::uint32_t* sub_keys, std::uint32_t* max_sub_key_chars,
                         std::uint32_t* values, std::uint32_t* max_value_name_chars,
                         std::uint32_t* max_value_bytes);

}  // namespace platform
