#pragma once
// The recommended install disk: fixed drives grouped by physical disk,
// classified as solid-state or other, and one of them chosen by a fixed
// order of rules (big non-system SSD drive first, small system HDD drive
// last).
//
// DiskSelector is a short-lived object that one caller builds for one
// decision on its own thread; it is not shared. The free functions build
// their own selector and may run on any thread. Nothing reports an error: a
// volume or disk that cannot be opened or measured is left out.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/wide.h"
#include "sysinfo/disk_list.h"

namespace sysinfo {

// A drive must have this much free space to be "big enough".
constexpr uint64_t kEnoughFreeMib = 20480;

class DiskSelector {
 public:
  // Groups the fixed drives by the physical disk that holds them.
  DiskSelector();

  // Fills ssd_letters with the letters of solid-state disks; the letter with
  // the most free GiB (at least 1) and that count.
  std::optional<std::pair<WChar, uint64_t>> GetLargestSsdDrive();
  // The letters of ssd_letters that are local native and not on USB; valid
  // after GetLargestSsdDrive.
  std::vector<WChar> GetSsdDriveLetters() const;

  // Fills ssd_drives and other_drives, once.
  void Classify();
  void ClassifyDisk(uint32_t disk, bool is_ssd);

  std::unordered_map<uint32_t, std::vector<WChar>> disk_letters;
  std::vector<WChar> ssd_letters;
  std::vector<DriveSpace> ssd_drives;
  std::vector<DriveSpace> other_drives;
  bool classified = false;
};

// Sorts both lists by free space, largest first, and takes the first drive
// of the first rule that any drive matches:
//   1 ssd not C: >= 20480 MiB   2 ssd C: >= 20480 MiB
//   3 other not C: >= 20480     4 other C: >= 20480
//   5 ssd not C:   6 ssd C:   7 other not C:   8 other C:
// {'C', 0, 0, 0} when both lists are empty.
DiskChoice ChooseDiskByStrategy(std::vector<DriveSpace>& ssd, std::vector<DriveSpace>& other);

DiskChoice GetRecommendedDisk();

// The solid-state drives as the device-condition check and the refusal
// card judge them: the letters of GetSsdDriveLetters, and the first fixed
// drive (GetFixedDriveSpaces, in letter order) among them with at least
// kEnoughFreeMib free.
struct SsdDrives {
  std::vector<WChar> letters;
  std::optional<WChar> roomy;
};
SsdDrives FindSsdDrives();
// The rule of FindSsdDrives for given solid-state letters and drive spaces.
SsdDrives SsdDrivesOf(std::vector<WChar> ssd_letters, const std::vector<DriveSpace>& spaces);
// The recommendation, and the classified drive `letter` (exact, upper case)
// as strategy 10; {'C', 0, 0, 0} when it is not a classified drive.
DiskChoicePair GetRecommendedDiskFor(WChar letter);

}  // namespace sysinfo
