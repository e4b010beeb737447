#pragma once
// Drive letters of the environment as volumes, in the shape of the Windows
// volume calls: which letters exist, what kind of drive each one is, its file
// system and its space. Each drive is the host file system behind its
// dosdevices link (paths.h); its mount comes from the host's mount table.
//
// Stateless apart from the test hook for disk space; any thread may call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/mounts.h"
#include "platform/wide.h"

namespace platform {

// GetLogicalDrives: bit n set for drive 'A' + n.
uint32_t GetLogicalDrives();

// GetDriveTypeW results.
constexpr uint32_t DRIVE_UNKNOWN = 0;
constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
constexpr uint32_t DRIVE_REMOVABLE = 2;
constexpr uint32_t DRIVE_FIXED = 3;
constexpr uint32_t DRIVE_REMOTE = 4;
constexpr uint32_t DRIVE_CDROM = 5;
constexpr uint32_t DRIVE_RAMDISK = 6;

// The drive letter (upper case) that a root such as "C:", "c:\" or "C:/"
// names; nothing for anything else.
std::optional<WChar> DriveLetterOfRoot(WStringView root);

// The host mount behind a drive letter; nothing when the drive is not
// defined or its mount cannot be found.
std::optional<MountEntry> GetDriveMount(WChar letter);

// GetDriveTypeW of a root: network file systems are remote, tmpfs a RAM disk,
// iso9660/udf a CD-ROM, a disk that the kernel marks removable removable,
// everything else on the host fixed. An undefined drive has no root dir.
uint32_t GetDriveType(WStringView root);

// True for the file systems a Windows program may treat as the local native
// one: ext2/3/4, xfs, btrfs, f2fs, ntfs3, zfs and the like, and overlay over
// them. Network, FUSE, FAT and memory file systems are not.
bool IsLocalNativeFileSystem(const std::string& host_fs_type);

// GetVolumeInformationW's file-system name of a drive: "NTFS" for the local
// native file systems, "FAT32", "exFAT", "CDFS", "UDF" where those fit, and
// the upper-cased host name ("NFS4", "FUSE.SSHFS", "TMPFS") otherwise.
// Nothing when the drive is not defined or its mount is unknown.
std::optional<WString> GetVolumeFileSystemName(WStringView root);

// GetDiskFreeSpaceExW of a root ("C:\\") or of a folder on a drive: statvfs
// of the host folder behind it, so a folder on a mount of its own below the
// drive's folder gets that mount's space. Nothing for a folder that does not
// exist.
struct DiskSpace {
  uint64_t free_to_caller = 0;  // f_bavail blocks
  uint64_t total = 0;           // f_blocks blocks
  uint64_t total_free = 0;      // f_bfree blocks
};
std::optional<DiskSpace> GetDiskFreeSpace(WStringView root);

// Test hook: answers GetDiskFreeSpace for the letters it knows (its result is
// used as is); an empty function restores statvfs. Not for product code.
using DiskSpaceOverride = std::function<std::optional<std::optional<DiskSpace>>(WChar letter)>;
void SetDiskSpaceOverrideForTesting(DiskSpaceOverride hook);

// True when the drive's host folder is mounted read-only or not writable
// for this process (the read-only attribute of its root).
bool IsDriveRootReadOnly(WChar letter);

}  // namespace platform
