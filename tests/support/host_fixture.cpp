/*
 * A fake host is built in a temporary folder, and PELRIN_HOST_ROOT points the platform layer at
 * it. Disks, partitions, stacked devices and adapters become sysfs-style files and relative
 * symlinks. device_dirs_ maps each block device name to its folder, so AddPartition, AddStacked
 * and SetDiskIdentity find what AddDisk made; a name they are given must be added first, or at()
 * throws std::out_of_range. Mount lines build up in mountinfo_ and the whole file is rewritten on
 * every addition. Drive letters get dosdevices links and entries in space_, which the installed
 * disk space override reads.
 */
#include "support/host_fixture.h"

#include <cstdlib>

#include "platform/env_root.h"
#include "support/temp_dir.h"

namespace sysinfo_test {
namespace fs = std::filesystem;

// The override returns an empty outer optional for a letter with no space_ entry. It captures
// this, which is why the destructor clears it before anything else.
HostFixture::HostFixture() {
  setenv("PELRIN_HOST_ROOT", root().c_str(), 1);
  fs::create_directories(root() / "sys/block");
  fs::create_directories(root() / "sys/class/block");
  fs::create_directories(root() / "sys/class/net");
  fs::create_directories(root() / "sys/dev/block");
  fs::create_directories(root() / "dev");
  // Everything outside the drives lies on a file system without a disk.
  mountinfo_ = "1 0 0:1 / / rw,relatime - overlay overlay rw\n";
  WriteHostFile("proc/self/mountinfo", mountinfo_);
  platform::SetDiskSpaceOverrideForTesting(
      [this](WChar letter) -> std::optional<std::optional<platform::DiskSpace>> {
        // Keys are upper-case WChar letters, as AddDrive and SetFreeBytes store them, so a
        // lower-case lookup finds nothing.
        auto it = space_.find(letter);
        if (it == space_.end()) return std::nullopt;
        return std::optional<platform::DiskSpace>(it->second);
      });
}

HostFixture::~HostFixture() {
  platform::SetDiskSpaceOverrideForTesting(nullptr);
  // The environment gets its own drives back: C: on drive_c, no others.
  std::error_code ec;
  // Every added letter's link is removed, and only c gets its ../drive_c link back. A letter added
  // twice is visited twice; the second removal just sets ec.
  for (char lower : letters_) {
    const fs::path link = platform::EnvRoot() / "dosdevices" / (std::string(1, lower) + ":");
    fs::remove(link, ec);
    if (lower == 'c') fs::create_directory_symlink("../drive_c", link, ec);
  }
  unsetenv("PELRIN_HOST_ROOT");
}

void HostFixture::WriteHostFile(const std::string& relative, const std::string& content) {
  const fs::path p = root() / relative;
  fs::create_directories(p.parent_path());
  test_support::WriteFile(p, content);
}

// For example, link "sys/block/sda" to "sys/devices/pci0000:00/ata1/host0/block/sda" becomes
// "../devices/pci0000:00/ata1/host0/block/sda". create_directory_symlink without an error code
// throws when the link already exists.
void HostFixture::Link(const std::string& link_relative, const std::string& target_relative) {
  const fs::path link = root() / link_relative;
  fs::create_directories(link.parent_path());
  // Relative links, as sysfs has them, so the tree can be resolved anywhere.
  fs::create_directory_symlink(fs::path(target_relative).lexically_relative(fs::path(link_relative).parent_path()),
                               link);
}

// With bus_path "pci0000:00/ata1/host0" and name "sda", the folder is
// "sys/devices/pci0000:00/ata1/host0/block/sda". The device link is made only when a model is
// given. Adding a name twice throws, because its links already exist.
void HostFixture::AddDisk(const FixtureDisk& d) {
  const std::string dir = "sys/devices/" + d.bus_path + "/block/" + d.name;
  if (d.rotational) WriteHostFile(dir + "/queue/rotational", std::to_string(*d.rotational) + "\n");
  if (d.discard_max_bytes) WriteHostFile(dir + "/queue/discard_max_bytes", std::to_string(*d.discard_max_bytes) + "\n");
  WriteHostFile(dir + "/removable", d.removable ? "1\n" : "0\n");
  WriteHostFile(dir + "/dev", std::to_string(d.major) + ":" + std::to_string(d.minor) + "\n");
  if (!d.model.empty()) {
    WriteHostFile("sys/devices/" + d.bus_path + "/model", d.model + "\n");
    Link(dir + "/device", "sys/devices/" + d.bus_path);
  }
  Link("sys/block/" + d.name, dir);
  Link("sys/class/block/" + d.name, dir);
  Link("sys/dev/block/" + std::to_string(d.major) + ":" + std::to_string(d.minor), dir);
  device_dirs_[d.name] = dir;
  disks_[d.name] = d;
}

// The device link is added here only when AddDisk left it out, which happens for a disk with no
// model.
void HostFixture::SetDiskIdentity(const std::string& disk, const std::string& serial, const std::string& firmware) {
  const FixtureDisk& d = disks_.at(disk);
  WriteHostFile("sys/devices/" + d.bus_path + "/serial", serial + "\n");
  WriteHostFile("sys/devices/" + d.bus_path + "/rev", firmware + "\n");
  std::error_code ec;
  if (!fs::is_symlink(root() / device_dirs_.at(disk) / "device", ec)) {
    Link(device_dirs_.at(disk) + "/device", "sys/devices/" + d.bus_path);
  }
}

// The argument order differs from the field order; the braces follow the fields: name, ifindex,
// address, arp_type, wireless, device_path.
FixtureAdapter MakeAdapter(const std::string& name, const std::string& address, const std::string& device_path,
                           bool wireless, int arp_type, int ifindex) {
  return FixtureAdapter{name, ifindex, address, arp_type, wireless, device_path};
}

void HostFixture::AddNetAdapter(const FixtureAdapter& a) {
  // An empty device_path puts the adapter under sys/devices/virtual/net; otherwise it goes below
  // its device.
  const std::string dir = a.device_path.empty() ? "sys/devices/virtual/net/" + a.name
                                                : "sys/devices/" + a.device_path + "/net/" + a.name;
  WriteHostFile(dir + "/address", a.address + "\n");
  WriteHostFile(dir + "/type", std::to_string(a.arp_type) + "\n");
  WriteHostFile(dir + "/ifindex", std::to_string(a.ifindex) + "\n");
  // Only the presence of the wireless folder marks the adapter as wireless; the folder is empty.
  if (a.wireless) fs::create_directories(root() / dir / "wireless");
  if (!a.device_path.empty()) Link(dir + "/device", "sys/devices/" + a.device_path);
  Link("sys/class/net/" + a.name, dir);
  adapter_dirs_.push_back(dir);
}

// For device_path "pci0000:00/0000:00:1f.6", the subsystem link reads "../../../bus/pci".
void HostFixture::AddBusDevice(const std::string& device_path, const std::string& bus) {
  fs::create_directories(root() / "sys/bus" / bus);
  fs::create_directories(root() / "sys/devices" / device_path);
  Link("sys/devices/" + device_path + "/subsystem", "sys/bus/" + bus);
}

// Bus devices and their subsystem links stay in place; only adapter folders and class/net are
// removed, and class/net is recreated empty.
void HostFixture::ClearNetAdapters() {
  std::error_code ec;
  for (const auto& dir : adapter_dirs_) fs::remove_all(root() / dir, ec);
  adapter_dirs_.clear();
  fs::remove_all(root() / "sys/class/net", ec);
  fs::create_directories(root() / "sys/class/net");
}

void HostFixture::AddPartition(const std::string& disk, int number) {
  const FixtureDisk& d = disks_.at(disk);
  // A disk name ending in a digit takes a "p" separator: "sda" with 1 gives "sda1", "nvme0n1" with
  // 2 gives "nvme0n1p2". With major 259 and minor 0, the partition's device number is 259:2.
  // Partitions are not put in disks_, so a partition cannot be partitioned again.
  const bool digit_end = !d.name.empty() && std::isdigit(static_cast<unsigned char>(d.name.back()));
  const std::string name = d.name + (digit_end ? "p" : "") + std::to_string(number);
  const std::string dir = device_dirs_.at(disk) + "/" + name;
  WriteHostFile(dir + "/partition", std::to_string(number) + "\n");
  Link("sys/class/block/" + name, dir);
  Link("sys/dev/block/" + std::to_string(d.major) + ":" + std::to_string(d.minor + number), dir);
  device_dirs_[name] = dir;
}

void HostFixture::AddStacked(const std::string& name, int major, int minor, const std::vector<std::string>& slaves) {
  const std::string dir = "sys/devices/virtual/block/" + name;
  fs::create_directories(root() / dir / "slaves");
  // Each slave must already be in device_dirs_ (a disk, partition or stacked device); its link
  // points at that device's folder.
  for (const auto& s : slaves) Link(dir + "/slaves/" + s, device_dirs_.at(s));
  WriteHostFile(dir + "/queue/rotational", "0\n");
  Link("sys/block/" + name, dir);
  Link("sys/class/block/" + name, dir);
  Link("sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), dir);
  device_dirs_[name] = dir;
}

void HostFixture::AddMountLine(const fs::path& point, int major, int minor, const std::string& fs_type,
                               const std::string& source) {
  // With ids counting up from 30, a first call for 8:1 of type ext4 with no source writes "30 1
  // 8:1 / <point> rw,relatime shared:1 - ext4 none rw".
  mountinfo_ += std::to_string(next_mount_id_++) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) +
                " / " + point.string() + " rw,relatime shared:1 - " + fs_type + " " +
                (source.empty() ? "none" : source) + " rw\n";
  WriteHostFile("proc/self/mountinfo", mountinfo_);
}

fs::path HostFixture::AddDrive(char letter, int major, int minor, const std::string& fs_type, uint64_t free_mib,
                               const std::string& source) {
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  // The folder is made canonical, so the mount point written to mountinfo holds no symlinks.
  const fs::path dir = fs::canonical(drives_.path()) / (std::string("drive_") + lower);
  fs::create_directories(dir);
  const fs::path link = platform::EnvRoot() / "dosdevices" / (std::string(1, lower) + ":");
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_directory_symlink(dir, link);
  letters_.push_back(lower);
  AddMountLine(dir, major, minor, fs_type, source);
  const WChar upper = static_cast<WChar>(std::toupper(static_cast<unsigned char>(letter)));
  // With free_mib 100, the first and third fields get 104857600 bytes and the second gets
  // 209715200.
  space_[upper] = platform::DiskSpace{free_mib << 20, free_mib << 21, free_mib << 20};
  return dir;
}

void HostFixture::SetFreeBytes(char letter, uint64_t free_bytes) {
  const WChar upper = static_cast<WChar>(std::toupper(static_cast<unsigned char>(letter)));
  // operator[] creates a zeroed entry for a letter never added; only the two free fields change,
  // so the total set by AddDrive stays.
  space_[upper].free_to_caller = free_bytes;
  space_[upper].total_free = free_bytes;
}

}  // namespace sysinfo_test
