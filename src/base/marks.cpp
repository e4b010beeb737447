/*
 * Wraps single REG_QWORD registry values. A MarkFlag reads and writes a yes/no mark under the base
 * key's Mark sub-key in HKEY_CURRENT_USER, and a DurationValue reads a number under Duration in a
 * hive the caller picks. Each composes its key path once, in its constructor.
 */
#include "base/marks.h"

#include "base/multi_inst.h"
#include "base/registry.h"

MarkFlag::MarkFlag(WStringView mark_name)
    : root(platform::HKEY_CURRENT_USER),
      name(mark_name),
      key_path(MultiInst::Instance().GetKeyPath(ComponentKind::kBase) + u"\\Mark") {}

// A missing value reads as the default 0, so an absent mark counts as unset.
bool MarkFlag::IsSet() const { return RegReadQword(root, key_path, name, 0) != 0; }

bool MarkFlag::Set() const { return RegWriteQword(root, key_path, name, 1); }

DurationValue::DurationValue(WStringView value_name, platform::HKEY value_root)
    : name(value_name),
      key_path(value_name.empty() ? WString() : MultiInst::Instance().GetKeyPath(ComponentKind::kBase) + u"\\Duration"),
      root(value_root) {}

std::uint64_t DurationValue::Get() const {
  // An empty name left key_path empty, so the public fallback member is returned without touching
  // the registry.
  if (key_path.empty()) return fallback;
  return RegReadQword(root, key_path, name, 0);
}
