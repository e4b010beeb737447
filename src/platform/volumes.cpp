/*
 * Answers the Windows volume queries for drive letters by following each letter to its host root
 * (DriveHostRoot) and that root's mount entry. Drive type and file-system name are chosen from the
 * mount's fs_type string, with removable disks found through the disks behind the mount. Free
 * space comes from statvfs on the host path, unless a test hook, kept behind a mutex, answers
 * first.
 */
#include "platform/volumes.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/block_devices.h"
#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// Function-local statics are built on first use, so their order of construction among static
// objects does not matter. HookMutex guards every read and write of the hook.
std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
DiskSpaceOverride& Hook() {
  static DiskSpaceOverride hook;
  return hook;
}

bool OneOf(const std::string& s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

bool IsNetworkFileSystem(const std::string& t) {
  return OneOf(t, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "coda",
                   "fuse.sshfs", "fuse.rclone", "fuse.glusterfs", "fuse.s3fs", "davfs", "fuse.davfs2"});
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

uint32_t GetLogicalDrives() {
  uint32_t mask = 0;
  // Each letter sets bit letter − 'A'; drives C and D give bits 2 and 3, which is 0xC.
  for (WChar letter : GetDriveLetters()) mask |= 1u << (letter - u'A');
  return mask;
}

// "c:\" becomes 'C' by subtracting 32. More than three characters is rejected, so "C:\x" gives
// nothing.
std::optional<WChar> DriveLetterOfRoot(WStringView root) {
  if (root.size() < 2 || root[1] != u':') return std::nullopt;
  WChar c = root[0];
  if (c >= u'a' && c <= u'z') c = static_cast<WChar>(c - 32);
  if (c < u'A' || c > u'Z') return std::nullopt;
  if (root.size() > 3 || (root.size() == 3 && root[2] != u'\\' && root[2] != u'/')) return std::nullopt;
  return c;
}

std::optional<MountEntry> GetDriveMount(WChar letter) {
  auto host = DriveHostRoot(letter);
  if (!host) return std::nullopt;
  return FindMountOf(*host);
}

bool IsLocalNativeFileSystem(const std::string& t) {
  return OneOf(t, {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "ntfs3", "ntfs", "zfs", "bcachefs", "jfs",
                   "reiserfs", "nilfs2", "overlay"});
}

// The checks run in order: an undefined letter means no root dir, an unknown mount means unknown,
// then network, RAM and CD types. Then a removable disk behind the mount makes the drive
// removable, and a mount with no disks at all ends as fixed.
uint32_t GetDriveType(WStringView root) {
  auto letter = DriveLetterOfRoot(root);
  if (!letter || !DriveHostRoot(*letter)) return DRIVE_NO_ROOT_DIR;
  auto mount = GetDriveMount(*letter);
  if (!mount) return DRIVE_UNKNOWN;
  const std::string& t = mount->fs_type;
  if (IsNetworkFileSystem(t)) return DRIVE_REMOTE;
  if (OneOf(t, {"tmpfs", "ramfs"})) return DRIVE_RAMDISK;
  if (OneOf(t, {"iso9660", "udf"})) return DRIVE_CDROM;
  for (const auto& disk : DisksBehindMount(*mount)) {
    auto facts = ReadDiskFacts(disk);
    if (facts && facts->removable.value_or(false)) return DRIVE_REMOVABLE;
  }
  return DRIVE_FIXED;
}

std::optional<WString> GetVolumeFileSystemName(WStringView root) {
  auto letter = DriveLetterOfRoot(root);
  if (!letter) return std::nullopt;
  auto mount = GetDriveMount(*letter);
  if (!mount) return std::nullopt;
  const std::string& t = mount->fs_type;
  // Every local native type reports "NTFS". Unmatched types are upper-cased, so "nfs4" becomes
  // "NFS4".
  if (IsLocalNativeFileSystem(t)) return WString(u"NTFS");
  if (t == "vfat") return WString(u"FAT32");
  if (t == "msdos") return WString(u"FAT");
  if (t == "exfat") return WString(u"exFAT");
  if (t == "iso9660") return WString(u"CDFS");
  if (t == "udf") return WString(u"UDF");
  return FromUtf8(Upper(t));
}

// The root length splits "C:\Users" into the root "C:\" and the rest. A hook result with its outer
// optional set is returned as is, even when the inner one is empty; an empty outer optional falls
// through to statvfs.
std::optional<DiskSpace> GetDiskFreeSpace(WStringView folder) {
  const size_t root_length = WindowsPathRootLength(folder);
  auto letter = DriveLetterOfRoot(folder.substr(0, root_length));
  if (!letter) return std::nullopt;
  {
    std::lock_guard lock(HookMutex());
    if (Hook()) {
      if (auto answer = Hook()(*letter)) return *answer;
    }
  }
  // Anything other than slashes after the root means a folder, whose own host path is measured so
  // a mount below the drive's folder reports its own space. "C:\" or "C:\\" measures the drive
  // root.
  const bool below_root = folder.find_first_not_of(u"\\/", root_length) != WStringView::npos;
  auto host = below_root ? ToHostPath(folder) : DriveHostRoot(*letter);
  if (!host) return std::nullopt;
  struct statvfs st {};
  if (statvfs(host->c_str(), &st) != 0) return std::nullopt;
  // f_blocks and its sibling counts are in f_frsize units, with f_bsize used when f_frsize is 0. A
  // unit of 4096 and f_bavail of 1000 give 4,096,000 bytes.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit,
                   static_cast<uint64_t>(st.f_bfree) * unit};
}

void SetDiskSpaceOverrideForTesting(DiskSpaceOverride hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

// An undefined drive counts as read-only. A read-only mount answers at once; otherwise, including
// when statvfs fails, the answer is whether this process lacks write access to the root.
bool IsDriveRootReadOnly(WChar letter) {
  auto host = DriveHostRoot(letter);
  if (!host) return true;
  struct statvfs st {};
  if (statvfs(host->c_str(), &st) == 0 && (st.f_flag & ST_RDONLY)) return true;
  return access(host->c_str(), W_OK) != 0;
}

}  // namespace platform
