#pragma once
// Storage devices of the environment: the volume devices "\\.\C:" (also
// "\\?\C:") and the physical drives "\\.\PhysicalDrive<n>" (also "\\?\..."),
// with the storage queries Windows programs send them. Underneath, a volume
// is the drive's host mount and a physical drive a whole disk under sysfs
// (block_devices.h).
//
// A StorageDevice is a plain value: opening checks that the device exists,
// every query reads sysfs afresh, and nothing needs closing. Queries on a
// volume go to its disk and fail when the volume spans several disks or has
// none, as on Windows for volumes that are not on exactly one disk.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace platform {

// STORAGE_BUS_TYPE numbers.
enum StorageBusType : uint32_t {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAta = 3,
  BusTypeUsb = 7,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeNvme = 17,
};

// STORAGE_DEVICE_DESCRIPTOR, the parts that callers read.
struct StorageDeviceDescriptor {
  uint32_t bus_type = BusTypeUnknown;
  bool removable_media = false;
  std::string vendor_id;   // empty when the device has none
  std::string product_id;
};

class StorageDevice {
 public:
  // CreateFileW of a device path; nothing when no such device exists.
  static std::optional<StorageDevice> Open(WStringView device_path);

  bool is_volume() const { return volume_letter_ != 0; }

  // IOCTL_STORAGE_GET_DEVICE_NUMBER: the disk number of a physical drive, or
  // of the one disk that holds a volume.
  std::optional<uint32_t> GetDeviceNumber() const;
  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: the disks a volume lies on (one
  // entry per disk); fails for physical drives and for volumes without disk.
  std::optional<std::vector<uint32_t>> GetVolumeDiskExtents() const;

  // IOCTL_STORAGE_QUERY_PROPERTY, standard queries.
  std::optional<StorageDeviceDescriptor> QueryDeviceDescriptor() const;  // property 0
  std::optional<bool> QueryIncursSeekPenalty() const;                    // property 7
  std::optional<bool> QueryTrimEnabled() const;                          // property 8
  // IOCTL_ATA_PASS_THROUGH with IDENTIFY DEVICE, word 217 (nominal media
  // rotation rate). The host gives programs no ATA pass-through, so this
  // always fails, as it does on Windows for disks that are not ATA.
  std::optional<uint16_t> AtaIdentifyRotationRate() const;

 private:
  StorageDevice() = default;
  // The one disk behind this device, or nothing.
  std::optional<std::string> SingleDisk() const;

  WChar volume_letter_ = 0;          // set for volumes
  std::optional<uint32_t> disk_;     // set for physical drives
};

}  // namespace platform
