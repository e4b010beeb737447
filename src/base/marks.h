#pragma once
// Small per-user values under the product's key: yes/no marks under "Mark"
// (HKEY_CURRENT_USER) and time values under "Duration". The key paths are
// taken from MultiInst at construction, so build these after MultiInst::Init.
// A record is a value; any thread may use its own.
#include <cstdint>

#include "platform/registry.h"
#include "platform/wide.h"

// One mark, a REG_QWORD that is 1 when set ("vavid.sdk.mark",
// "vavid.sdk.desktop_link.mark").
struct MarkFlag {
  explicit MarkFlag(WStringView mark_name);

  bool IsSet() const;
  // Writes 1, creating the key when missing.
  bool Set() const;

  platform::HKEY root;   // always HKEY_CURRENT_USER
  WString name;
  WString key_path;      // <base key>\Mark
};

// One REG_QWORD time value under <base key>\Duration of `root`.
struct DurationValue {
  DurationValue(WStringView value_name, platform::HKEY value_root);

  // 0 when the name is empty (the registry is not asked), the value is
  // missing or not a REG_QWORD.
  std::uint64_t Get() const;

  WString name;
  WString key_path;  // empty when `name` is
  std::uint64_t fallback = 0;
  platform::HKEY root;
};
