/*
 * Maps mounts and block devices of the host to the whole disks behind them, and describes each
 * disk, by reading sysfs below the host root afresh on every call. ListDisks fixes the disk
 * numbering, and DiskName and DiskNumber each rebuild that list. DisksBehindMount turns a mount
 * into a kernel device name and hands it to DisksBehindDevice, whose CollectDisks walks from a
 * partition up to its disk and from dm or md down through slaves. ReadDiskFacts reads attributes
 * from the resolved disk folder and judges the bus from that folder's path.
 */
#include "platform/block_devices.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "platform/host_root.h"
#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// dm over md over partitions rarely nests more than a few levels; the bound
// only keeps a looped fixture from recursing for ever.
constexpr int kMaxStackDepth = 16;

// An all-blank string ends empty: both searches give npos, so the first erase clears it and the
// second erases from 0.
std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  const auto end = s.find_last_not_of(blanks);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::optional<fs::path> Resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = ResolveHostPath(p, ec);
  // Empty when the host path cannot be resolved or its target does not exist.
  if (ec || !fs::exists(r, ec)) return std::nullopt;
  return r;
}

void CollectDisks(const std::string& name, int depth, std::set<std::string>& out) {
  if (depth > kMaxStackDepth || name.empty()) return;
  auto dir = Resolve(HostPath("/sys/class/block/" + name));
  if (!dir) return;
  std::error_code ec;
  // A partition's folder resolves inside its disk's folder, so the parent's name is the disk:
  // "sda1" resolving to ".../sda/sda1" recurses into "sda".
  if (fs::exists(*dir / "partition", ec)) {
    CollectDisks(dir->parent_path().filename().string(), depth + 1, out);
    return;
  }
  bool had_slaves = false;
  // A device without a slaves folder makes the iterator fail, which ends the loop with no slaves
  // seen.
  for (auto it = fs::directory_iterator(*dir / "slaves", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    had_slaves = true;
    CollectDisks(it->path().filename().string(), depth + 1, out);
  }
  // A leaf counts only when /sys/block lists it; beyond kMaxStackDepth, or for an unknown name,
  // nothing is added.
  if (!had_slaves && fs::exists(HostPath("/sys/block/" + name), ec)) out.insert(name);
}

std::optional<uint64_t> ReadNumber(const fs::path& p) {
  auto line = ReadFirstLine(p);
  if (!line) return std::nullopt;
  const std::string t = Trim(*line);
  char* end = nullptr;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  // Rejects an empty value and trailing text: "1\n" trims to "1" and gives 1, but "1x" gives
  // nothing.
  if (t.empty() || *end != '\0') return std::nullopt;
  return v;
}

bool Contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// The unit serial number page (SCSI VPD page 0x80): a 4-byte header whose
// last two bytes give the length of the serial that follows.
std::string SerialFromVpdPage(const std::string& page) {
  constexpr std::size_t kHeaderBytes = 4;
  // Byte 1 must be the page code 0x80; bytes 2 and 3 give the length big-endian, e.g. 0x00 0x0C
  // gives 12, and substr clamps a length past the page's end.
  if (page.size() < kHeaderBytes || static_cast<unsigned char>(page[1]) != 0x80) return {};
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(page[2])) << 8) | static_cast<unsigned char>(page[3]);
  std::string serial = page.substr(kHeaderBytes, length);
  serial.erase(std::find(serial.begin(), serial.end(), '\0'), serial.end());
  return Trim(serial);
}

std::string ReadSerial(const fs::path& disk_dir) {
  // The plain serial files win; one that trims to empty falls through to the next, then to the VPD
  // page.
  for (const fs::path& file : {disk_dir / "device" / "serial", disk_dir / "serial"}) {
    if (auto line = ReadFirstLine(file)) {
      std::string serial = Trim(*line);
      if (!serial.empty()) return serial;
    }
  }
  if (auto page = ReadWholeFile(disk_dir / "device" / "vpd_pg80")) return SerialFromVpdPage(*page);
  return {};
}

}  // namespace

std::vector<std::string> ListDisks() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(HostPath("/sys/block"), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Device-mapper and md devices stack on other disks; they are volumes,
    // not physical drives.
    std::error_code slave_ec;
    // Skipped only when the slaves folder exists and is not empty; a disk without that folder sets
    // slave_ec and is kept.
    if (!fs::is_empty(it->path() / "slaves", slave_ec) && !slave_ec) continue;
    names.push_back(it->path().filename().string());
  }
  // Sorting makes the index a number; it shifts when a disk appears or disappears between calls.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> DiskName(uint32_t disk_number) {
  auto disks = ListDisks();
  if (disk_number >= disks.size()) return std::nullopt;
  return disks[disk_number];
}

std::optional<uint32_t> DiskNumber(const std::string& disk_name) {
  auto disks = ListDisks();
  auto it = std::find(disks.begin(), disks.end(), disk_name);
  if (it == disks.end()) return std::nullopt;
  return static_cast<uint32_t>(it - disks.begin());
}

std::vector<std::string> DisksBehindDevice(const std::string& device_name) {
  std::set<std::string> disks;
  CollectDisks(device_name, 0, disks);
  return {disks.begin(), disks.end()};
}

std::vector<std::string> DisksBehindMount(const MountEntry& mount) {
  // Major 0 is an anonymous device number with no sysfs entry, so the source is tried instead.
  if (mount.major != 0) {
    const std::string devno = std::to_string(mount.major) + ":" + std::to_string(mount.minor);
    if (auto dir = Resolve(HostPath("/sys/dev/block/" + devno))) {
      return DisksBehindDevice(dir->filename().string());
    }
  }
  if (mount.source.rfind("/dev/", 0) == 0) {
    // /dev/mapper/<name> and /dev/disk/by-* are links to the kernel's name.
    std::string name = fs::path(mount.source).filename().string();
    // When the link cannot be resolved, the source's last path element is used as the name.
    if (auto dev = Resolve(HostPath(mount.source))) name = dev->filename().string();
    return DisksBehindDevice(name);
  }
  return {};
}

std::optional<DiskFacts> ReadDiskFacts(const std::string& disk_name) {
  auto dir = Resolve(HostPath("/sys/block/" + disk_name));
  if (!dir) return std::nullopt;
  DiskFacts f;
  f.name = disk_name;
  f.sysfs_path = *dir;
  // Missing or non-numeric attributes leave the optional fields empty.
  if (auto r = ReadNumber(*dir / "queue" / "rotational")) f.rotational = *r != 0;
  f.discard_max_bytes = ReadNumber(*dir / "queue" / "discard_max_bytes");
  if (auto r = ReadNumber(*dir / "removable")) f.removable = *r != 0;
  if (auto v = ReadFirstLine(*dir / "device" / "vendor")) f.vendor = Trim(*v);
  if (auto m = ReadFirstLine(*dir / "device" / "model")) {
    f.model = Trim(*m);
  } else if (auto n = ReadFirstLine(*dir / "device" / "name")) {
    f.model = Trim(*n);
  }
  f.serial = ReadSerial(*dir);
  // The first file that exists wins, even when its value trims to empty.
  for (const char* file : {"firmware_rev", "rev", "fwrev"}) {
    if (auto r = ReadFirstLine(*dir / "device" / file)) {
      f.firmware = Trim(*r);
      break;
    }
  }
  // Judge by the path below the host root, so a fixture's own folder names
  // cannot look like a bus.
  std::string path = dir->generic_string();
  // Without a resolvable host root the absolute path is judged instead.
  if (auto root = Resolve(HostRoot())) path = '/' + dir->lexically_relative(*root).generic_string();
  f.usb = Contains(path, "/usb");
  f.loop = disk_name.rfind("loop", 0) == 0;
  f.virtio = Contains(path, "/virtio");
  f.nvme = disk_name.rfind("nvme", 0) == 0 || Contains(path, "/nvme");
  f.ata = Contains(path, "/ata");
  f.mmc = disk_name.rfind("mmcblk", 0) == 0 || Contains(path, "/mmc");
  // Both "/host" and "/target" must appear.
  f.scsi = Contains(path, "/host") && Contains(path, "/target");
  return f;
}

}  // namespace platform
