/*
 * Lists the PCI devices below the host root whose class is 0x03 and describes each one as a
 * DisplayAdapter. It reads each device's ids from its sysfs files, builds a Windows-style hardware
 * id, names the device from a pci.ids database, and adds the bound driver and that driver's module
 * version. Directory entries are sorted by name, so the list follows bus addresses.
 */
#include "platform/display_adapters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/host_root.h"

namespace platform {
namespace {

constexpr unsigned kDisplayBaseClass = 0x03;

std::optional<unsigned long> HexFile(const std::filesystem::path& file) {
  auto line = ReadFirstLine(file);
  if (!line || line->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(line->c_str(), &end, 16);
  // strtoul in base 16 also takes the "0x" that sysfs writes ("0x10de"). No digits at all yields
  // nothing.
  if (end == line->c_str()) return std::nullopt;
  return v;
}

std::string Hex(unsigned long v, int digits) {
  char buf[16];
  // Zero-padded, upper-case, at least `digits` wide: 0x10de with 4 gives "10DE".
  std::snprintf(buf, sizeof buf, "%0*lX", digits, v);
  return buf;
}

// The device's name in a pci.ids database: vendor lines start in column 0
// ("10de  NVIDIA Corporation"), their devices follow indented by one tab.
std::optional<std::string> PciIdsName(unsigned long vendor, unsigned long device) {
  for (const char* candidate : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(HostPath(candidate));
    if (!in) continue;
    std::string vendor_key = Hex(vendor, 4);
    std::string device_key = Hex(device, 4);
    // pci.ids writes its ids in lower case.
    std::transform(vendor_key.begin(), vendor_key.end(), vendor_key.begin(), ::tolower);
    std::transform(device_key.begin(), device_key.end(), device_key.begin(), ::tolower);
    bool in_vendor = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // Every unindented line opens a new vendor block; only the matching one lets devices
        // match.
        in_vendor = line.compare(0, 4, vendor_key) == 0;
        continue;
      }
      // Lines with two tabs are subsystem entries. For "\t2684  name", substr(5) drops the tab and
      // id, and the spaces are trimmed next.
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device_key) == 0) {
        std::string name = line.substr(5);
        name.erase(0, name.find_first_not_of(' '));
        return name;
      }
    }
    // Only the first database that opens is searched; the second is read only when the first
    // cannot be opened.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DisplayAdapter> ListDisplayAdapters() {
  std::vector<DisplayAdapter> out;
  const std::filesystem::path devices = HostPath("/sys/bus/pci/devices");
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  // Any error ends the listing quietly, so a missing directory gives an empty list.
  for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& dir : entries) {
    const auto device_class = HexFile(dir / "class");
    // Base class is bits 16–23: 0x030000 gives 0x03.
    if (!device_class || ((*device_class >> 16) & 0xFF) != kDisplayBaseClass) continue;
    // An unreadable id file counts as 0.
    const unsigned long vendor = HexFile(dir / "vendor").value_or(0);
    const unsigned long device = HexFile(dir / "device").value_or(0);
    const unsigned long sub_vendor = HexFile(dir / "subsystem_vendor").value_or(0);
    const unsigned long sub_device = HexFile(dir / "subsystem_device").value_or(0);
    const unsigned long revision = HexFile(dir / "revision").value_or(0);
    DisplayAdapter adapter;
    // Subsystem device precedes subsystem vendor: vendor 0x10de, device 0x16f1 give
    // "SUBSYS_16F110DE".
    adapter.hardware_id = FromUtf8("PCI\\VEN_" + Hex(vendor, 4) + "&DEV_" + Hex(device, 4) + "&SUBSYS_" +
                                   Hex(sub_device, 4) + Hex(sub_vendor, 4) + "&REV_" + Hex(revision, 2));
    adapter.description =
        FromUtf8(PciIdsName(vendor, device).value_or("PCI display adapter " + Hex(vendor, 4) + ":" + Hex(device, 4)));
    std::error_code link_ec;
    // Without a driver link, driver and version stay empty.
    const auto driver_link = std::filesystem::read_symlink(dir / "driver", link_ec);
    if (!link_ec) {
      const std::string driver = driver_link.filename().string();
      adapter.driver = FromUtf8(driver);
      if (auto version = ReadHostLine("/sys/module/" + driver + "/version")) adapter.driver_version = FromUtf8(*version);
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

}  // namespace platform
