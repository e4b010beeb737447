#pragma once
// The install candidates among the machine's drives: the candidate list with
// its order of preference, the free space of the fixed drives and the drive
// with the most free space. Everything is synchronous and keeps no state; a
// drive that cannot be measured is left out.
#include <cstdint>
#include <string>
#include <vector>

#include "global_config/startup_records.h"
#include "platform/wide.h"

namespace sysinfo {

// One fixed drive and its free space in MiB (bytes free to the caller >> 20).
struct DriveSpace {
  WChar letter = u'C';  // upper case
  uint64_t free_mib = 0;
};

struct BestDrive {
  uint64_t free_bytes = 0;  // free to the caller
  WChar letter = u'C';
};

// "[Root:..][Total:..][Free:..][System:..][SSD:..][USB:..][Enough:..]", the
// line the users log for a candidate.
std::string DescribeDiskInfo(const DiskInfo& info);

// Fixed drives with the local native file system whose space can be read,
// in letter order A to Z.
std::vector<DiskInfo> GetDiskInfoList(uint64_t required_bytes);

// True when a goes before b: big enough first, then solid-state, then not on
// USB, then more free space. A strict weak order.
bool DiskInfoPreferred(const DiskInfo& a, const DiskInfo& b);

// Fixed, local native, non-USB drives C to Z whose space can be read.
std::vector<DriveSpace> GetFixedDriveSpaces();

// The fixed, local native, non-USB, writable drive C to Z with the most free
// bytes (the later letter on a tie); {0, 'C'} when none qualifies. Writes and
// deletes a probe file on every candidate.
BestDrive PickBestDrive();

}  // namespace sysinfo
