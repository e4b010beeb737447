#pragma once
// Tests of one drive or path: file system, solid-state disk, system drive,
// USB. They answer false when a device cannot be opened or queried, keep no
// state and may run on any thread.
//
// IsSsdOrVirtualDisk is the program's one solid-state judgement: the disk
// selector, the path tests and the disk list all ask it, so a drive the
// window and the disk list show as SSD is one for the device-condition check
// and the recommended disk too. It counts a disk as solid-state only on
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
// every query fails. Whether TRIM is on says nothing about the medium.
bool IsSsdOrVirtualDisk(const platform::StorageDevice& disk);

// "\\.\PhysicalDrive<n>" of the disk that holds the path's volume (the
// path's first character is the drive letter); empty when the path is
// empty, the volume cannot be opened or it spans several disks.
WString GetPhysicalDrivePath(WStringView path);

bool IsPathOnSsd(WStringView path);
// The path's first character is the drive letter of the Windows directory.
bool IsPathOnSystemDrive(WStringView path);
bool IsPathOnUsb(WStringView path);

}  // namespace sysinfo
