#pragma once
// The program's registry access: every read, write and delete of the
// installer's own code goes through these eight operations, in the 64-bit
// view. Each opens its key, does its one job and closes the key again;
// failures fold into the result (the caller's default for a read, false for
// a write or delete). No state is kept between calls, so any thread may call
// any of them at any time.
#include <cstdint>
#include <vector>

#include "platform/registry.h"
#include "platform/wide.h"

// The predefined keys callers name.
using platform::HKEY;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;
using platform::REGSAM;

// A key handle and the access it was opened with, closed when the holder
// goes away.
struct RegKeyHolder {
  HKEY key = nullptr;
  REGSAM access = 0;

  RegKeyHolder() = default;
  RegKeyHolder(const RegKeyHolder&) = delete;
  RegKeyHolder& operator=(const RegKeyHolder&) = delete;
  ~RegKeyHolder() { Close(); }

  // Closes a non-null handle and resets both fields.
  void Close();
};

// Text of a REG_SZ or REG_EXPAND_SZ value (unexpanded), or a copy of
// `default_value` when the key or value is missing, of another type, or
// malformed (no data, odd size, no terminating zero). Text behind an
// embedded zero is not returned.
WString RegReadString(HKEY root, WStringView key_path, WStringView value_name, WStringView default_value);

// A REG_QWORD value (shorter data zero-extended), else `default_value`.
std::uint64_t RegReadQword(HKEY root, WStringView key_path, WStringView value_name,
                           std::uint64_t default_value);

// Whether HKEY_LOCAL_MACHINE\key_path holds `value_name` as a REG_QWORD.
bool RegHasQword(WStringView key_path, WStringView value_name);

// Writes, creating the key and its missing parents when needed.
// RegWriteString with an empty name and an empty text writes nothing but
// still creates the key and returns true.
bool RegWriteString(HKEY root, WStringView key_path, WStringView value_name, WStringView text);
bool RegWriteQword(HKEY root, WStringView key_path, WStringView value_name, std::uint64_t value);
// Always under HKEY_CURRENT_USER.
bool RegWriteDword(WStringView key_path, WStringView value_name, std::uint32_t value);

// Deletes the named values of HKEY_CURRENT_USER\key_path, in order. A
// missing key or value counts as deleted; any other failure makes the result
// false without stopping the remaining deletions.
bool RegDeleteValues(WStringView key_path, const std::vector<WStringView>& value_names);

// Deletes root\key_path with all its subkeys; true also when it is missing.
bool RegDeleteKeyTree(HKEY root, WStringView key_path);
