#pragma once
// A made-up host for the machine probes: a folder that stands in for /, with
// just enough of /proc/self/mountinfo and /sys to describe a few disks, and
// drives of the environment mounted from folders of the test. Setting
// PELRIN_HOST_ROOT makes the platform layer read this tree; the fixture
// restores the real host and real disk space when it goes away.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "platform/wide.h"
#include "support/temp_dir.h"

namespace sysinfo_test {

struct FixtureDisk {
  std::string name;                // "sda"
  std::string bus_path;            // below /sys/devices, e.g. "pci0000:00/ata1/host0"
  int major = 8;
  int minor = 0;
  std::optional<int> rotational;   // nothing: the attribute is missing
  std::optional<uint64_t> discard_max_bytes = 0;
  bool removable = false;
  std::string model;
};

// A network device under /sys/class/net.
struct FixtureAdapter {
  std::string name;                 // "enp0s31f6"
  int ifindex = 2;
  std::string address;              // "aa:bb:cc:dd:ee:ff", "" for none
  int arp_type = 1;                 // ARPHRD_ETHER; 512 PPP, 772 loopback
  bool wireless = false;
  // The device below /sys/devices that backs it ("pci0000:00/0000:00:1f.6");
  // empty for a virtual adapter (bridge, veth, tunnel).
  std::string device_path;
};
// An adapter with every field given.
FixtureAdapter MakeAdapter(const std::string& name, const std::string& address, const std::string& device_path = "",
                           bool wireless = false, int arp_type = 1, int ifindex = 2);

class HostFixture {
 public:
  HostFixture();
  ~HostFixture();

  const std::filesystem::path& root() const { return host_.path(); }

  // Writes a file below the host root ("proc/meminfo").
  void WriteHostFile(const std::string& relative, const std::string& content);

  void AddDisk(const FixtureDisk& disk);
  // Gives a disk added before a serial (device/serial, as NVMe controllers
  // tell it) and a firmware revision (device/rev, as SCSI devices do).
  void SetDiskIdentity(const std::string& disk, const std::string& serial, const std::string& firmware);
  // Partition `number` of a disk added before; its device number is the
  // disk's major and minor + number.
  void AddPartition(const std::string& disk, int number);
  // A device-mapper or md device over the named block devices.
  void AddStacked(const std::string& name, int major, int minor, const std::vector<std::string>& slaves);

  // A network adapter; its device's buses are set with AddBusDevice.
  void AddNetAdapter(const FixtureAdapter& adapter);
  // Says that the device at `device_path` (below /sys/devices) sits on `bus`
  // ("pci", "usb").
  void AddBusDevice(const std::string& device_path, const std::string& bus);
  // Removes every network adapter added before.
  void ClearNetAdapters();

  // Makes drive `letter` of the environment a fresh folder of the test,
  // mounted from device major:minor with the given file system; the space
  // its volume reports is `free_mib` MiB (total twice that).
  std::filesystem::path AddDrive(char letter, int major, int minor, const std::string& fs_type,
                                 uint64_t free_mib, const std::string& source = "");
  // Sets the free space of a drive added before, in bytes.
  void SetFreeBytes(char letter, uint64_t free_bytes);

 private:
  void Link(const std::string& link_relative, const std::string& target_relative);
  void AddMountLine(const std::filesystem::path& point, int major, int minor, const std::string& fs_type,
                    const std::string& source);

  test_support::TempDir host_{"pelrin-host"};
  test_support::TempDir drives_{"pelrin-drives"};
  std::map<std::string, std::string> device_dirs_;  // name -> path below sys/
  std::map<std::string, FixtureDisk> disks_;
  std::vector<std::string> adapter_dirs_;  // below the root
  std::string mountinfo_;
  int next_mount_id_ = 30;
  std::map<WChar, platform::DiskSpace> space_;
  std::vector<char> letters_;
};

}  // namespace sysinfo_test
