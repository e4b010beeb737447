/*
 * Answers per-drive questions from volume and disk queries: the file system, whether a disk is
 * solid-state or virtual, the physical disk behind a volume, the system drive and the USB bus. The
 * path tests read only the first character as the drive letter. They answer false when a volume or
 * disk cannot be opened or queried.
 */
#include "sysinfo/drive_tests.h"

#include <cwctype>

#include "platform/known_folders.h"
#include "platform/volumes.h"
#include "sysinfo/machine_probes.h"

namespace sysinfo {
namespace {

// The file-backed virtual bus, and 17, the number that the virtual-disk test
// has always checked (NVMe in the storage bus numbering); both are fast.
bool IsVirtualOrNvmeBus(uint32_t bus) {
  return bus == platform::BusTypeFileBackedVirtual || bus == platform::BusTypeNvme;
}

WChar UpperChar(WChar c) { return static_cast<WChar>(std::towupper(static_cast<wint_t>(c))); }

}  // namespace

std::optional<WString> GetVolumeFileSystem(WChar letter) {
  WString root;
  root.push_back(letter);
  root += u":\\";
  return platform::GetVolumeFileSystemName(root);
}

bool IsNtfsOrRefsDrive(WChar letter) {
  if (letter < u'A' || letter > u'Z') return false;
  auto name = GetVolumeFileSystem(letter);
  // The size is checked first, then a case-insensitive match, so "ntfs" passes and a longer name
  // never does.
  if (!name || name->size() != 4) return false;
  return platform::EqualsNoCase(*name, u"NTFS") || platform::EqualsNoCase(*name, u"ReFS");
}

bool IsSsdOrVirtualDisk(const platform::StorageDevice& disk) {
  if (auto d = disk.QueryDeviceDescriptor()) {
    if (IsVirtualOrNvmeBus(d->bus_type)) return true;
    const std::string text = d->vendor_id + " " + d->product_id;
    if (text.find("VirtIO") != std::string::npos || d->product_id.find("VIRTIO") != std::string::npos) return true;
  }
  // A rotation rate of 1 (ATA's value for non-rotating media) decides first. Otherwise only a
  // known absence of seek penalty makes the disk solid-state, so an unanswered query gives false.
  const std::optional<bool> seek_penalty = disk.QueryIncursSeekPenalty();
  if (auto rate = disk.AtaIdentifyRotationRate(); rate && *rate == 1) return true;
  return seek_penalty.has_value() && !*seek_penalty;
}

WString GetPhysicalDrivePath(WStringView path) {
  if (path.empty()) return {};
  WString volume = u"\\\\.\\";
  // The first character is taken as the drive letter and upper-cased, e.g. "d:\games" opens
  // "\\.\D:".
  volume.push_back(UpperChar(path[0]));
  volume.push_back(u':');
  auto dev = platform::StorageDevice::Open(volume);
  if (!dev) return {};
  auto extents = dev->GetVolumeDiskExtents();
  // Room for one extent only: a volume on several disks does not fit.
  if (!extents || extents->size() != 1) return {};
  WChar buffer[kMaxPath];
  if (FormatPathBuffer(buffer, u"\\\\.\\PhysicalDrive%u", extents->front()) < 0) return {};
  return buffer;
}

bool IsPathOnSsd(WStringView path) {
  const WString device = GetPhysicalDrivePath(path);
  if (device.empty()) return false;
  auto dev = platform::StorageDevice::Open(device);
  return dev && IsSsdOrVirtualDisk(*dev);
}

bool IsPathOnSystemDrive(WStringView path) {
  if (path.empty()) return false;
  const WString windows = platform::GetFolderPath(platform::CSIDL_WINDOWS).value_or(u"C:\\Windows");
  // When the Windows folder cannot be read, C:\Windows is used, so a path on C then counts as a
  // system path.
  return !windows.empty() && UpperChar(windows[0]) == UpperChar(path[0]);
}

bool IsPathOnUsb(WStringView path) {
  const WString device = GetPhysicalDrivePath(path);
  if (device.empty()) return false;
  auto dev = platform::StorageDevice::Open(device);
  if (!dev) return false;
  auto d = dev->QueryDeviceDescriptor();
  return d && d->bus_type == platform::BusTypeUsb;
}

}  // namespace sysinfo
