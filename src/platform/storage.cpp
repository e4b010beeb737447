/*
 * Parses Windows device paths into a StorageDevice value and answers the storage queries by
 * reading disk facts. Open takes a "\\.\" or "\\?\" prefix, then either "PhysicalDrive<n>", which
 * stores a disk number, or "X:", which stores a drive letter. Every query except
 * GetVolumeDiskExtents resolves the device to one disk name through SingleDisk and then reads that
 * disk's facts, so a volume on several disks or on none fails them all. No state is kept beyond
 * the letter or the number.
 */
#include "platform/storage.h"

#include "platform/block_devices.h"
#include "platform/paths.h"
#include "platform/volumes.h"

namespace platform {
namespace {

bool StartsWithNoCase(WStringView s, WStringView prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// At most nine digits, so n * 10 + digit stays within uint32_t (999,999,999 is the largest); "12"
// gives 1, then 12. Empty input or any non-digit gives nothing.
std::optional<uint32_t> ParseNumber(WStringView digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  uint32_t n = 0;
  for (WChar c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - u'0');
  }
  return n;
}

// Empty when the letter has no mount, so callers see "no disks" rather than an error.
std::vector<std::string> DisksOfVolume(WChar letter) {
  auto mount = GetDriveMount(letter);
  if (!mount) return {};
  return DisksBehindMount(*mount);
}

}  // namespace

std::optional<StorageDevice> StorageDevice::Open(WStringView path) {
  // Both prefixes are four characters long, so substr(4) leaves "PhysicalDrive3" or "C:".
  if (!(StartsWithNoCase(path, u"\\\\.\\") || StartsWithNoCase(path, u"\\\\?\\"))) return std::nullopt;
  WStringView name = path.substr(4);
  StorageDevice dev;
  if (StartsWithNoCase(name, u"PhysicalDrive")) {
    // "PhysicalDrive" is 13 characters: "PhysicalDrive3" leaves "3" and gives disk 3. A bare
    // "PhysicalDrive" fails because ParseNumber rejects empty input. The number must also name an
    // existing disk.
    auto n = ParseNumber(name.substr(13));
    if (!n || !DiskName(*n)) return std::nullopt;
    dev.disk_ = *n;
    return dev;
  }
  // Only the bare two-character form "C:" is a volume here; "C:\" falls through to nothing. The
  // drive must have a host root and a mount that can be found.
  if (name.size() == 2 && name[1] == u':') {
    auto letter = DriveLetterOfRoot(name);
    if (!letter || !DriveHostRoot(*letter) || !GetDriveMount(*letter)) return std::nullopt;
    dev.volume_letter_ = *letter;
    return dev;
  }
  return std::nullopt;
}

// A physical drive maps straight to its disk's name. A volume yields a name only when exactly one
// disk lies behind its mount.
std::optional<std::string> StorageDevice::SingleDisk() const {
  if (disk_) return DiskName(*disk_);
  auto disks = DisksOfVolume(volume_letter_);
  if (disks.size() != 1) return std::nullopt;
  return disks.front();
}

std::optional<uint32_t> StorageDevice::GetDeviceNumber() const {
  // A physical drive returns its stored number without looking up its name again.
  if (disk_) return disk_;
  auto disk = SingleDisk();
  if (!disk) return std::nullopt;
  return DiskNumber(*disk);
}

// Disks whose number cannot be read are skipped; when none is left the query fails instead of
// returning an empty list.
std::optional<std::vector<uint32_t>> StorageDevice::GetVolumeDiskExtents() const {
  if (!is_volume()) return std::nullopt;
  std::vector<uint32_t> numbers;
  for (const auto& disk : DisksOfVolume(volume_letter_)) {
    if (auto n = DiskNumber(disk)) numbers.push_back(*n);
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

std::optional<StorageDeviceDescriptor> StorageDevice::QueryDeviceDescriptor() const {
  auto disk = SingleDisk();
  if (!disk) return std::nullopt;
  auto f = ReadDiskFacts(*disk);
  if (!f) return std::nullopt;
  StorageDeviceDescriptor d;
  d.removable_media = f->removable.value_or(false);
  d.vendor_id = f->vendor;
  d.product_id = f->model;
  // The first matching fact wins, so a disk marked both usb and scsi reports USB. A disk that
  // matches none of the branches keeps BusTypeUnknown.
  if (f->usb) {
    d.bus_type = BusTypeUsb;
  } else if (f->loop) {
    d.bus_type = BusTypeFileBackedVirtual;
  } else if (f->nvme) {
    d.bus_type = BusTypeNvme;
  } else if (f->virtio) {
    // The virtio block driver of Windows guests names itself so.
    d.bus_type = BusTypeVirtual;
    d.vendor_id = "VirtIO";
    if (d.product_id.empty()) d.product_id = "Block Device";
  } else if (f->ata) {
    d.bus_type = BusTypeSata;
  } else if (f->mmc) {
    d.bus_type = BusTypeSd;
  } else if (disk->rfind("zram", 0) == 0 || disk->rfind("ram", 0) == 0) {
    d.bus_type = BusTypeVirtual;
  } else if (f->scsi) {
    d.bus_type = BusTypeScsi;
  }
  return d;
}

std::optional<bool> StorageDevice::QueryIncursSeekPenalty() const {
  auto disk = SingleDisk();
  if (!disk) return std::nullopt;
  auto f = ReadDiskFacts(*disk);
  // Nothing when the rotational flag is unknown; a rotational disk reports a seek penalty.
  if (!f || !f->rotational) return std::nullopt;
  return *f->rotational;
}

std::optional<bool> StorageDevice::QueryTrimEnabled() const {
  auto disk = SingleDisk();
  if (!disk) return std::nullopt;
  auto f = ReadDiskFacts(*disk);
  // Nothing when the discard limit is unknown; trim counts as enabled when the kernel allows any
  // discard at all (a limit above 0).
  if (!f || !f->discard_max_bytes) return std::nullopt;
  return *f->discard_max_bytes > 0;
}

std::optional<uint16_t> StorageDevice::AtaIdentifyRotationRate() const { return std::nullopt; }

}  // namespace platform
