/*
 * Walks drive letters through the logical-drive bit mask, keeping fixed NTFS or ReFS drives whose
 * free space can be read. GetDiskInfoList records the install candidates with their system,
 * solid-state, USB and enough-space flags, and DiskInfoPreferred orders them. GetFixedDriveSpaces
 * and PickBestDrive start at C and also drop USB drives, and PickBestDrive further requires a
 * writable drive. The functions share no state, and each call queries the system anew.
 */
#include "sysinfo/disk_list.h"

#include <fmt/format.h>

#include "platform/volumes.h"
#include "sysinfo/drive_tests.h"
#include "sysinfo/machine_probes.h"

namespace sysinfo {
namespace {

WString Root(WChar letter, WChar separator) {
  WString root;
  root.push_back(letter);
  root.push_back(u':');
  root.push_back(separator);
  return root;
}

// Bit 0 of the mask is A, bit 1 is B, and so on; D is bit 3.
bool HasDrive(uint32_t mask, WChar letter) { return (mask >> (letter - u'A')) & 1u; }

}  // namespace

std::string DescribeDiskInfo(const DiskInfo& info) {
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]",
                     platform::ToUtf8(info.root), info.total, info.free, info.system, info.ssd, info.usb,
                     info.enough);
}

std::vector<DiskInfo> GetDiskInfoList(uint64_t required_bytes) {
  std::vector<DiskInfo> list;
  const uint32_t mask = platform::GetLogicalDrives();
  for (WChar letter = u'A'; letter <= u'Z'; ++letter) {
    if (!HasDrive(mask, letter)) continue;
    // Candidate roots use a forward slash, as in "D:/", and that form is what DiskInfo::root holds
    // and what gets logged; the other two lists use a backslash.
    const WString root = Root(letter, u'/');
    if (platform::GetDriveType(root) != platform::DRIVE_FIXED || !IsNtfsOrRefsDrive(letter)) continue;
    auto space = platform::GetDiskFreeSpace(root);
    if (!space) continue;
    DiskInfo info;
    info.root = root;
    info.total = space->total;
    info.free = space->free_to_caller;
    info.system = IsPathOnSystemDrive(root);
    info.ssd = IsPathOnSsd(root);
    info.usb = IsPathOnUsb(root);
    info.enough = info.free >= required_bytes;
    list.push_back(std::move(info));
  }
  return list;
}

bool DiskInfoPreferred(const DiskInfo& a, const DiskInfo& b) {
  // Each step decides only when the two differ, so ties fall through; two drives equal on all four
  // compare false both ways.
  if (a.enough != b.enough) return a.enough;
  if (a.ssd != b.ssd) return a.ssd;
  if (a.usb != b.usb) return !a.usb;
  return a.free > b.free;
}

std::vector<DriveSpace> GetFixedDriveSpaces() {
  std::vector<DriveSpace> spaces;
  const uint32_t mask = platform::GetLogicalDrives();
  for (WChar letter = u'C'; letter <= u'Z'; ++letter) {
    if (!HasDrive(mask, letter)) continue;
    const WString root = Root(letter, u'\\');
    if (platform::GetDriveType(root) != platform::DRIVE_FIXED || !IsNtfsOrRefsDrive(letter) || IsUsbDrive(letter)) {
      continue;
    }
    auto space = platform::GetDiskFreeSpace(root);
    if (!space) continue;
    // Shifting by 20 gives whole MiB, rounded down: 1,572,864 free bytes give 1.
    spaces.push_back({letter, space->free_to_caller >> 20});
  }
  return spaces;
}

BestDrive PickBestDrive() {
  BestDrive best{0, u'C'};
  const uint32_t mask = platform::GetLogicalDrives();
  for (WChar letter = u'C'; letter <= u'Z'; ++letter) {
    if (!HasDrive(mask, letter)) continue;
    const WString root = Root(letter, u'\\');
    if (platform::GetDriveType(root) != platform::DRIVE_FIXED || !IsNtfsOrRefsDrive(letter) || IsUsbDrive(letter) ||
        !IsDriveWritable(letter)) {
      continue;
    }
    auto space = platform::GetDiskFreeSpace(root);
    if (!space) continue;
    // With >=, a later letter wins a tie, and a drive with 0 free bytes still replaces the initial
    // {0, 'C'}.
    if (space->free_to_caller >= best.free_bytes) best = {space->free_to_caller, letter};
  }
  return best;
}

}  // namespace sysinfo
