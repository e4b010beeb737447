#pragma once
// Block devices of the host as sysfs (below the host root) describes them:
// which whole disks stand behind a mounted file system, through partitions,
// device-mapper and md, and what each disk tells about itself.
//
// Disks are numbered in the order of their names under /sys/block; that
// number is what the environment calls the physical drive number
// ("\\.\PhysicalDrive<n>"). Nothing is cached: every call reads sysfs afresh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.h"

namespace platform {

// Names under /sys/block ("nvme0n1", "sda", "vda", "loop0"), sorted, without
// the devices stacked on others (dm, md); the index of a name is its disk
// number.
std::vector<std::string> ListDisks();
std::optional<std::string> DiskName(uint32_t disk_number);
std::optional<uint32_t> DiskNumber(const std::string& disk_name);

// The whole disks (names, sorted, no duplicates) that hold the block device
// `device_name` ("sda1", "dm-0", "md127"): a partition leads to its disk,
// device-mapper and md devices to the disks under their slaves. Empty when
// the device is unknown.
std::vector<std::string> DisksBehindDevice(const std::string& device_name);

// The whole disks behind a mount: by its device number when it has a real
// one, else by its source when that names a device under /dev (btrfs shows
// an anonymous device number). Empty for mounts without a disk (tmpfs,
// overlay, network file systems).
std::vector<std::string> DisksBehindMount(const MountEntry& mount);

// What a disk says about itself. Optional fields are empty when sysfs does
// not have the attribute, which counts as a failed query.
struct DiskFacts {
  std::string name;
  std::filesystem::path sysfs_path;          // resolved device folder
  std::optional<bool> rotational;            // queue/rotational
  std::optional<uint64_t> discard_max_bytes; // queue/discard_max_bytes
  std::optional<bool> removable;             // removable
  std::string vendor;                        // device/vendor, trimmed
  std::string model;                         // device/model (device/name of a card), trimmed
  // What identifies the drive itself, trimmed, empty when not told: the
  // serial number (device/serial of NVMe and cards, serial of virtio disks,
  // else the unit serial number page device/vpd_pg80 of SCSI and SATA
  // disks) and the firmware revision (device/firmware_rev, device/rev or
  // device/fwrev).
  std::string serial;
  std::string firmware;
  bool usb = false;     // the device hangs off a USB bus
  bool loop = false;    // a loop device: a file posing as a disk
  bool virtio = false;  // a virtio disk of a virtual machine
  bool nvme = false;
  bool ata = false;
  bool mmc = false;
  bool scsi = false;  // behind a SCSI host adapter (also SATA and USB)
};
std::optional<DiskFacts> ReadDiskFacts(const std::string& disk_name);

}  // namespace platform
