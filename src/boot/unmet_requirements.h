#pragma once
// The text of the "device not allowed" card: one row per requirement the
// device-condition check found unmet, with this machine's own value beside
// it, in the UI kit's markup ("<n>" breaks a line, "<c #RRGGBB>" colours a
// run). And the disk class the row of the disk requirement shows.
//
// Any thread; no state (the machine is probed at each call).
#include <string>

#include "platform/wide.h"
#include "sysinfo/disk_selector.h"

namespace boot {

// This machine's values as the card shows them.
struct MachineFacts {
  WString system;        // "Windows 11" ... or "系统版本过低"
  WString architecture;  // the native machine's, also under emulation
  WString cores;         // "8核"
  WString memory;        // "16GB"
  WString disk;          // by GetSsdClass
};

[[nodiscard]] MachineFacts CurrentMachineFacts();

// The rows for `detail` (the check's JSON array). A text that is no JSON
// array gives "环境检测未通过"; elements that are no objects, or whose
// "passed" is no boolean, or whose "dimension" or "required_val" is no
// string, number or boolean, are skipped; a number or boolean reads as its
// JSON text ("required_val":16 shows "16").
[[nodiscard]] WString FormatUnmetRequirements(const std::string& detail, const MachineFacts& facts);
[[nodiscard]] WString FormatUnmetRequirements(const std::string& detail);

// 0 no usable solid-state drive, 1 one without enough free space, 2 one with
// room (sysinfo::FindSsdDrives).
[[nodiscard]] int GetSsdClass();
[[nodiscard]] int SsdClassOf(const sysinfo::SsdDrives& drives);

}  // namespace boot
