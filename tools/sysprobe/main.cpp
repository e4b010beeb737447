// sysprobe: prints what the installer's machine probes see on this machine,
// the environment's drives and the disk it would recommend, so a person can
// compare it with what they know of the machine.
//
//   sysprobe            probes and drives
//   sysprobe --write    also runs the write test on every drive (creates and
//                       deletes a small file in each drive's root)
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "platform/block_devices.h"
#include "platform/env_root.h"
#include "platform/host_facts.h"
#include "platform/paths.h"
#include "platform/storage.h"
#include "platform/volumes.h"
#include "sysinfo/disk_list.h"
#include "sysinfo/disk_selector.h"
#include "sysinfo/drive_tests.h"
#include "sysinfo/machine_probes.h"

namespace {

// Names the drive types GetDriveType reports; any other value prints as "unknown".
const char* DriveTypeName(uint32_t type) {
  switch (type) {
    case platform::DRIVE_NO_ROOT_DIR:
      return "no root dir";
    case platform::DRIVE_REMOVABLE:
      return "removable";
    case platform::DRIVE_FIXED:
      return "fixed";
    case platform::DRIVE_REMOTE:
      return "remote";
    case platform::DRIVE_CDROM:
      return "cd-rom";
    case platform::DRIVE_RAMDISK:
      return "ram disk";
    default:
      return "unknown";
  }
}

// Keeps only the low byte of the wide character, which is the letter itself for A to Z.
std::string Letter(WChar c) { return std::string(1, static_cast<char>(c)); }

// Three states: "yes", "no", or "n/a" when the fact could not be read.
std::string Opt(const std::optional<bool>& b) { return b ? (*b ? "yes" : "no") : "n/a"; }

// Prints nothing for a disk whose facts cannot be read; a missing disk number shows as "?" and a
// missing discard limit as "n/a".
void PrintDisk(const std::string& name) {
  auto f = platform::ReadDiskFacts(name);
  if (!f) return;
  auto number = platform::DiskNumber(name);
  fmt::print("      disk {} (PhysicalDrive{}): rotational {}, discard {}, removable {}, usb {}, loop {}, virtio {}, "
             "nvme {}, model \"{}\"\n",
             name, number ? std::to_string(*number) : "?", Opt(f->rotational),
             f->discard_max_bytes ? std::to_string(*f->discard_max_bytes) : "n/a", Opt(f->removable), f->usb, f->loop,
             f->virtio, f->nvme, f->model);
}

// For each drive letter, prints where it maps on the host, its mount and the disks behind it, then
// its type, file system, space and the installer's drive tests.
void PrintDrives(bool write_test) {
  fmt::print("Environment root: {}\n", platform::EnvRoot().string());
  fmt::print("Drives:\n");
  for (WChar letter : platform::GetDriveLetters()) {
    // Path-based calls take the drive root as letter, colon and backslash, e.g. "C:\".
    const WString root = WString(1, letter) + u":\\";
    auto host = platform::DriveHostRoot(letter);
    // "?" when the host root of the letter is not known.
    fmt::print("  {}: -> {}\n", Letter(letter), host ? host->string() : "?");
    auto mount = platform::GetDriveMount(letter);
    if (mount) {
      fmt::print("    mount {} ({}, {}:{}, source {}{})\n", mount->mount_point, mount->fs_type, mount->major,
                 mount->minor, mount->source, mount->read_only ? ", read-only" : "");
      for (const auto& disk : platform::DisksBehindMount(*mount)) PrintDisk(disk);
    } else {
      fmt::print("    mount unknown\n");
    }
    auto fs_name = sysinfo::GetVolumeFileSystem(letter);
    fmt::print("    type {}, file system {}, local native {}\n", DriveTypeName(platform::GetDriveType(root)),
               fs_name ? platform::ToUtf8(*fs_name) : "?", sysinfo::IsNtfsOrRefsDrive(letter));
    // The space line appears only when the query succeeds; shifting by 20 turns bytes into whole
    // MiB, so 1073741824 free bytes show as 1024.
    if (auto space = platform::GetDiskFreeSpace(root)) {
      fmt::print("    total {} bytes, free {} bytes ({} MiB)\n", space->total, space->free_to_caller,
                 space->free_to_caller >> 20);
    }
    fmt::print("    physical drive \"{}\", SSD {}, USB {} (drive test {}), system drive {}\n",
               platform::ToUtf8(sysinfo::GetPhysicalDrivePath(root)), sysinfo::IsPathOnSsd(root),
               sysinfo::IsPathOnUsb(root), sysinfo::IsUsbDrive(letter), sysinfo::IsPathOnSystemDrive(root));
    // The write test runs only with --write, because it creates and deletes a file in the drive's
    // root.
    if (write_test) fmt::print("    writable {}\n", sysinfo::IsDriveWritable(letter));
  }
}

void PrintChoices(bool write_test) {
  // 20 << 30 is 21474836480 bytes, the figure the heading reports as 20 GiB.
  constexpr uint64_t kShownRequiredBytes = 20ull << 30;
  fmt::print("Install candidates (20 GiB required), in order of preference:\n");
  auto list = sysinfo::GetDiskInfoList(kShownRequiredBytes);
  // Sorted with the library's own preference comparator, so the first line printed is the most
  // preferred candidate.
  std::sort(list.begin(), list.end(), sysinfo::DiskInfoPreferred);
  for (const auto& info : list) fmt::print("  {}\n", sysinfo::DescribeDiskInfo(info));
  fmt::print("Fixed drive spaces:\n");
  for (const auto& d : sysinfo::GetFixedDriveSpaces()) fmt::print("  {}: {} MiB\n", Letter(d.letter), d.free_mib);
  sysinfo::DiskSelector selector;
  // Classify runs before ssd_drives and other_drives are read, and both lists are printed in the
  // order it leaves them.
  selector.Classify();
  for (const auto& d : selector.ssd_drives) fmt::print("  SSD   {}: {} MiB\n", Letter(d.letter), d.free_mib);
  for (const auto& d : selector.other_drives) fmt::print("  other {}: {} MiB\n", Letter(d.letter), d.free_mib);
  // The recommendation is printed after the lists so it can be checked against them.
  const DiskChoice c = sysinfo::GetRecommendedDisk();
  fmt::print("Recommended disk: {}: strategy {}, {} MiB free, disk type {}\n", Letter(c.letter), c.strategy,
             c.free_mib, c.disk_type);
  if (write_test) {
    // PickBestDrive is only called when --write was given.
    const sysinfo::BestDrive best = sysinfo::PickBestDrive();
    fmt::print("Best drive: {}: with {} bytes free\n", Letter(best.letter), best.free_bytes);
  }
}

void PrintProbes() {
  // A default-constructed SystemInfo; each of its fields is printed as it comes.
  const sysinfo::SystemInfo info;
  fmt::print("Machine:\n");
  fmt::print("  hardware threads {}, physical cores {}, memory {} GiB\n", info.hardware_threads,
             info.physical_cores, info.memory_gb);
  fmt::print("  architecture {} (machine {}), host {}\n", info.architecture, info.architecture_machine,
             platform::GetHostMachineName());
  fmt::print("  CPU vendor {}, brand \"{}\"\n", info.cpu_vendor, info.cpu_brand);
  fmt::print("  Windows release {}\n", info.os_version);
  // The raw CPU flags, the KVM device and the firmware flag are printed beside GetCpuVtSupport's
  // verdict so the two can be compared.
  const platform::VirtualizationFacts v = platform::GetVirtualizationFacts();
  fmt::print("  VT support {} (flags: vmx {}, svm {}, hypervisor {}; /dev/kvm {}; firmware enabled {})\n",
             sysinfo::GetCpuVtSupport(), v.vmx_flag, v.svm_flag, v.hypervisor_flag, v.kvm_device,
             platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED));
  fmt::print("  Hyper-V state {}, Hyper-V guest {}\n", sysinfo::GetHyperVState(), sysinfo::IsHyperVGuest());
  fmt::print("  main board \"{}\"\n", sysinfo::GetBaseboardId());
}

}  // namespace

// Any argument other than "--write" prints the usage and exits with 2, and repeating --write is
// accepted. Otherwise probes, drives and disk choices print in that order and the exit code is 0.
int main(int argc, char** argv) {
  bool write_test = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write") == 0) {
      write_test = true;
    } else {
      fmt::print(stderr, "usage: {} [--write]\n", argv[0]);
      return 2;
    }
  }
  PrintProbes();
  PrintDrives(write_test);
  PrintChoices(write_test);
  return 0;
}
