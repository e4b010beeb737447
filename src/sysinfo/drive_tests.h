#pragma once
// Tests of one drive or path: file system, solid-state disk, system drive,
// USB. They answer false when a device cannot be opened or queried, keep no
// state and may run on any thread.
//
// The two solid-state tests ask different questions and may differ for the
// same disk: IsSolidStateDisk (the disk selector) asks "is this an SSD",
// IsSsdOrVirtualDisk (the path tests and the disk list) asks "is this fast
// enough", virtual disks included. Both count a disk as solid-state only on
// evidence, never because a query failed.
#include <optional>

#include "platform/storage.h"
#include "platform/wide.h"

namespace sysinfo {

// The file-system name of the drive's root volume; nothing when the volume
// cannot be asked.
std::optional<WString> GetVolumeFileSystem(WChar letter);

// True for an upper-case letter 'A' to 'Z' whose volume has the local
// native file system ("NTFS" or "ReFS", any case).
bool IsNtfsOrRefsDrive(WChar letter);

// For an open physical drive: true for file-backed virtual, NVMe and VirtIO
// disks, for a disk whose ATA identity reports a non-rotating medium, and
// for a disk that reports no seek penalty; false otherwise, including when
// every query fails.
bool IsSsdOrVirtualDisk(const platform::StorageDevice& disk);
// For an open physical drive: true when TRIM is enabled, the disk reports no
// seek penalty and its medium does not rotate; false when any of these fails
// or cannot be asked. Whatever the bus, a rotating disk is no SSD here.
bool IsSolidStateDisk(const platform::StorageDevice& disk);

// "\\.\PhysicalDrive<n>" of the disk that holds the path's volume (the
// path's first character is the drive letter); empty when the path is
// empty, the volume cannot be opened or it spans several disks.
WString GetPhysicalDrivePath(WStringView path);

bool IsPathOnSsd(WStringView path);
// The path's first character is the drive letter of the Windows directory.
bool IsPathOnSystemDrive(WStringView path);
bool IsPathOnUsb(WStringView path);

}  // namespace sysinfo
