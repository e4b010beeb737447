/*
 * Picks an install drive from the fixed drives, which are grouped by physical disk number when a
 * DiskSelector is built. Classify splits the local native, non-USB drives with more than 1 MiB
 * free into solid-state and other lists, and ChooseDiskByStrategy sorts these and walks them
 * through eight rules. GetLargestSsdDrive separately fills ssd_letters, which GetSsdDriveLetters
 * needs. Each free function builds its own selector, so every call reopens volumes and disks.
 */
#include "sysinfo/disk_selector.h"

#include <algorithm>

#include "platform/storage.h"
#include "platform/volumes.h"
#include "sysinfo/drive_tests.h"
#include "sysinfo/machine_probes.h"

namespace sysinfo {
namespace {

// Less than 1 MiB free is no room at all.
constexpr uint64_t kMaxUselessFreeBytes = 0xFFFFF;

std::optional<platform::StorageDevice> OpenPhysicalDrive(uint32_t disk) {
  WChar path[kMaxPath];
  if (FormatPathBuffer(path, u"\\\\?\\PhysicalDrive%d", disk) < 0) return std::nullopt;
  return platform::StorageDevice::Open(path);
}

std::optional<uint64_t> FreeBytes(WChar letter) {
  WString root;
  root.push_back(letter);
  root.push_back(u':');
  auto space = platform::GetDiskFreeSpace(root);
  if (!space) return std::nullopt;
  return space->free_to_caller;
}

// One selection rule: which list to search, whether the drive must be C (true) or must not be C
// (false), whether it needs kEnoughFreeMib, and the disk type to report.
struct Rule {
  bool ssd_list;
  bool on_c;
  bool needs_enough;
  int32_t disk_type;
};

// Row order is the priority, and a match's strategy number is its index plus 1. For example, when
// no solid-state drive has 20480 MiB, a non-C other drive with 30000 MiB free matches row 3 and
// gives strategy 3.
constexpr Rule kRules[] = {
    {true, false, true, 1},  {true, true, true, 1},  {false, false, true, 2}, {false, true, true, 2},
    {true, false, false, 1}, {true, true, false, 1}, {false, false, false, 2}, {false, true, false, 2},
};

}  // namespace

DiskSelector::DiskSelector() {
  const uint32_t mask = platform::GetLogicalDrives();
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (((mask >> bit) & 1u) == 0) continue;
    const WChar letter = static_cast<WChar>(u'A' + bit);
    WString root;
    root.push_back(letter);
    root.push_back(u':');
    if (platform::GetDriveType(root) != platform::DRIVE_FIXED) continue;
    WChar volume[kMaxPath];
    if (FormatPathBuffer(volume, u"\\\\.\\%c:", letter) < 0) continue;
    auto dev = platform::StorageDevice::Open(volume);
    if (!dev) continue;
    // Drives whose device number cannot be read are left out; the letters of one disk share a
    // vector in letter order.
    if (auto number = dev->GetDeviceNumber()) disk_letters[*number].push_back(letter);
  }
}

std::optional<std::pair<WChar, uint64_t>> DiskSelector::GetLargestSsdDrive() {
  WChar best_letter = 0;
  uint64_t best_gib = 0;
  for (const auto& [disk, letters] : disk_letters) {
    auto dev = OpenPhysicalDrive(disk);
    if (!dev || !IsSsdOrVirtualDisk(*dev)) continue;
    ssd_letters.insert(ssd_letters.end(), letters.begin(), letters.end());
    WChar disk_best = 0;
    uint64_t disk_best_gib = 0;
    for (WChar letter : letters) {
      auto free = FreeBytes(letter);
      if (!free) continue;
      // Free space is counted in whole GiB, rounded down. A drive with under 1 GiB free therefore
      // never becomes the best, and a disk with only such drives adds nothing but its letters.
      const uint64_t gib = *free >> 30;
      if (gib > disk_best_gib) {
        disk_best_gib = gib;
        disk_best = letter;
      }
    }
    if (disk_best_gib > best_gib) {
      best_gib = disk_best_gib;
      best_letter = disk_best;
    }
  }
  if (best_gib == 0) return std::nullopt;
  return std::make_pair(best_letter, best_gib);
}

std::vector<WChar> DiskSelector::GetSsdDriveLetters() const {
  std::vector<WChar> out;
  for (WChar letter : ssd_letters) {
    if (!IsUsbDrive(letter) && IsNtfsOrRefsDrive(letter)) out.push_back(letter);
  }
  return out;
}

void DiskSelector::Classify() {
  if (classified) return;
  classified = true;
  for (const auto& entry : disk_letters) {
    auto dev = OpenPhysicalDrive(entry.first);
    if (!dev) continue;
    ClassifyDisk(entry.first, IsSsdOrVirtualDisk(*dev));
  }
}

void DiskSelector::ClassifyDisk(uint32_t disk, bool is_ssd) {
  auto it = disk_letters.find(disk);
  if (it == disk_letters.end()) return;
  for (WChar letter : it->second) {
    if (IsUsbDrive(letter) || !IsNtfsOrRefsDrive(letter)) continue;
    auto free = FreeBytes(letter);
    // More than kMaxUselessFreeBytes is needed: exactly 1,048,575 free bytes are dropped, while
    // 1,048,576 are kept as 1 MiB.
    if (!free || *free <= kMaxUselessFreeBytes) continue;
    (is_ssd ? ssd_drives : other_drives).push_back({letter, *free >> 20});
  }
}

DiskChoice ChooseDiskByStrategy(std::vector<DriveSpace>& ssd, std::vector<DriveSpace>& other) {
  if (ssd.empty() && other.empty()) return DiskChoice{};
  // Largest first; std::sort is not stable, so drives with equal MiB may come in either order. The
  // caller's vectors are reordered.
  auto by_free = [](const DriveSpace& a, const DriveSpace& b) { return a.free_mib > b.free_mib; };
  std::sort(ssd.begin(), ssd.end(), by_free);
  std::sort(other.begin(), other.end(), by_free);
  for (size_t i = 0; i < std::size(kRules); ++i) {
    const Rule& rule = kRules[i];
    for (const DriveSpace& d : rule.ssd_list ? ssd : other) {
      if ((d.letter == u'C') != rule.on_c) continue;
      if (rule.needs_enough && d.free_mib < kEnoughFreeMib) continue;
      return DiskChoice{d.letter, static_cast<int32_t>(i + 1), d.free_mib, rule.disk_type};
    }
  }
  return DiskChoice{};
}

DiskChoice GetRecommendedDisk() {
  DiskSelector selector;
  selector.Classify();
  // These are copies, because ChooseDiskByStrategy sorts the lists it gets.
  std::vector<DriveSpace> ssd = selector.ssd_drives;
  std::vector<DriveSpace> other = selector.other_drives;
  return ChooseDiskByStrategy(ssd, other);
}

SsdDrives FindSsdDrives() {
  DiskSelector selector;
  (void)selector.GetLargestSsdDrive();  // collects the solid-state letters
  // GetSsdDriveLetters reads ssd_letters, which only the call above fills.
  return SsdDrivesOf(selector.GetSsdDriveLetters(), GetFixedDriveSpaces());
}

SsdDrives SsdDrivesOf(std::vector<WChar> ssd_letters, const std::vector<DriveSpace>& spaces) {
  SsdDrives drives;
  drives.letters = std::move(ssd_letters);
  for (const DriveSpace& space : spaces) {
    // The first space in letter order that has enough room and is a solid-state letter wins. For
    // example, with solid-state drives D at 10000 MiB and E at 30000 MiB free, roomy is E.
    if (space.free_mib < kEnoughFreeMib) continue;
    if (std::find(drives.letters.begin(), drives.letters.end(), space.letter) == drives.letters.end()) continue;
    drives.roomy = space.letter;
    break;
  }
  return drives;
}

DiskChoicePair GetRecommendedDiskFor(WChar letter) {
  DiskSelector selector;
  selector.Classify();
  std::vector<DriveSpace> ssd = selector.ssd_drives;
  std::vector<DriveSpace> other = selector.other_drives;
  DiskChoicePair pair;
  pair.recommended = ChooseDiskByStrategy(ssd, other);
  for (const DriveSpace& d : ssd) {
    if (d.letter == letter) {
      pair.requested = {letter, 10, d.free_mib, 1};
      return pair;
    }
  }
  for (const DriveSpace& d : other) {
    if (d.letter == letter) {
      pair.requested = {letter, 10, d.free_mib, 2};
      return pair;
    }
  }
  return pair;
}

}  // namespace sysinfo
