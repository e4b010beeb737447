#pragma once
// Records that the configuration keeps or starts from and that higher layers
// produce: install-candidate disks and the disk choice (system inspection),
// the device-condition verdict (the device-condition check) and the
// auto-continue task (the install engine). They live here, below their
// producers, so that the configuration needs none of those layers. Plain
// values.
#include <cstdint>
#include <string>

#include "platform/wide.h"

// One install candidate.
struct DiskInfo {
  WString root;         // "X:/"
  uint64_t total = 0;   // bytes of the volume
  uint64_t free = 0;    // bytes free to the caller
  bool system = false;  // holds the Windows directory
  bool ssd = false;
  bool usb = false;
  bool enough = false;  // free >= the required bytes
};

// 1 to 8 name the rule that matched, 10 the requested drive; 0 nothing.
struct DiskChoice {
  WChar letter = u'C';
  int32_t strategy = 0;
  uint64_t free_mib = 0;
  int32_t disk_type = 0;  // 1 on an SSD, 2 another drive, 0 none
  bool operator==(const DiskChoice&) const = default;
};

struct DiskChoicePair {
  DiskChoice recommended;
  DiskChoice requested;
};

// The device-condition verdict: whether this device may run the product.
struct AiStarterStatusResult {
  // Below 0 no verdict (treated as a network failure), 0 not allowed,
  // 1 full capability, 2 reduced capability.
  int32_t code = -1;
  std::string detail;  // the unmet requirements as JSON text, or empty
};

// The task that lets a later run continue an install a restart cut short.
struct ContinueInstallTaskInfo {
  int32_t count = 0;            // automatic continuations this task stands for (1 or 2)
  std::string installer_param;  // the install-source JSON text to run with
  std::string display_name;
  uint32_t timestamp = 0;
};
