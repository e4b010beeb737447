/*
 * Answers the Windows questions about memory, processor cores, architecture, board, maker and
 * virtualisation from the Linux kernel's files, each resolved through HostPath so a fixture tree
 * can stand in for the machine. IsNumberedEntry picks the per-block and per-CPU folders out of
 * their sysfs directories, and Trim removes the line ends and blanks that kernel files carry.
 * GetNativeProcessorArchitectureCode lets the platform profile override the uname answer.
 * IsProcessorFeaturePresent builds on GetVirtualizationFacts, and both read /proc/cpuinfo again on
 * every call.
 */
#include "platform/host_facts.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/host_root.h"
#include "platform/profile.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// True only when `name` is `prefix` followed by at least one digit and nothing else: "memory12"
// and "cpu3" pass, while "memory", "cpufreq" and "cpuidle" fail.
bool IsNumberedEntry(const std::string& name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  const auto end = s.find_last_not_of(blanks);
  // An all-blank string has no last non-blank, so npos erases everything and leaves an empty
  // string.
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

}  // namespace

std::optional<uint64_t> GetPhysicallyInstalledMemoryKiB() {
  const fs::path dir = HostPath("/sys/devices/system/memory");
  auto block = ReadFirstLine(dir / "block_size_bytes");
  if (!block) return std::nullopt;
  char* end = nullptr;
  // The kernel writes block_size_bytes in hex without "0x", so base 16 is needed: "8000000" is
  // 134217728 bytes (128 MiB). A text with no hex digits or a size of 0 gives nothing.
  const uint64_t block_bytes = std::strtoull(block->c_str(), &end, 16);
  if (end == block->c_str() || block_bytes == 0) return std::nullopt;
  uint64_t blocks = 0;
  std::error_code ec;
  // An unreadable directory sets `ec` and ends the loop; no block is then counted, so the function
  // gives nothing.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (IsNumberedEntry(it->path().filename().string(), "memory")) ++blocks;
  }
  if (blocks == 0) return std::nullopt;
  // Worked example: 64 blocks of 134217728 bytes give 64 * 134217728 / 1024 = 8388608 KiB.
  return blocks * block_bytes / 1024;
}

namespace {

std::optional<uint64_t> MeminfoBytes(const std::string& key) {
  std::ifstream in(HostPath("/proc/meminfo"));
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line; its colon in "MemTotal:" stops it from matching a longer name.
    // Only the first matching line counts.
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream s(line.substr(key.size()));
    uint64_t kib = 0;
    std::string unit;
    if (!(s >> kib)) return std::nullopt;
    s >> unit;
    // "MemTotal:  16318480 kB" gives 16318480 * 1024 bytes. A number with no unit is also treated
    // as KiB, and any other unit is returned unscaled.
    return unit == "kB" || unit.empty() ? kib * 1024 : kib;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> GetTotalPhysicalMemoryBytes() { return MeminfoBytes("MemTotal:"); }

std::optional<uint64_t> GetAvailablePhysicalMemoryBytes() { return MeminfoBytes("MemAvailable:"); }

std::optional<uint32_t> GetProcessorCoreCount() {
  const fs::path dir = HostPath("/sys/devices/system/cpu");
  std::set<std::string> cores;
  std::error_code ec;
  // The set holds one text per core: cpu0 and cpu4 with the same sibling list "0,4" add a single
  // entry.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsNumberedEntry(name, "cpu")) continue;
    const fs::path topo = it->path() / "topology";
    auto siblings = ReadFirstLine(topo / "thread_siblings_list");
    if (!siblings) siblings = ReadFirstLine(topo / "core_cpus_list");
    if (!siblings) {
      // Without sibling lists, a package and core id still name the core.
      auto package = ReadFirstLine(topo / "physical_package_id");
      auto core = ReadFirstLine(topo / "core_id");
      if (!package || !core) continue;
      // Texts such as "p0c3" start with 'p', so they never equal a sibling list like "0,4".
      siblings = 'p' + Trim(*package) + 'c' + Trim(*core);
    }
    cores.insert(Trim(*siblings));
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<uint32_t>(cores.size());
}

std::string GetHostMachineName() {
  struct utsname u {};
  // An empty name falls through every test in GetNativeProcessorArchitectureCode to the unknown
  // code.
  if (uname(&u) != 0) return {};
  return u.machine;
}

uint16_t GetNativeProcessorArchitectureCode() {
  // The profile stands for another machine (an ARM64 one under a test).
  const nlohmann::json profile = ReadPlatformProfile();
  const auto given = profile.find("processor_architecture");
  // The profile's value is used only when it is an unsigned JSON number that fits 16 bits;
  // anything else falls back to uname.
  if (given != profile.end() && given->is_number_unsigned() && given->get<std::uint64_t>() <= 0xFFFF) {
    return static_cast<uint16_t>(given->get<std::uint64_t>());
  }
  const std::string m = GetHostMachineName();
  if (m == "x86_64" || m == "amd64") return kProcessorArchitectureAmd64;
  if (m == "aarch64" || m == "arm64") return kProcessorArchitectureArm64;
  if (m == "ia64") return kProcessorArchitectureIa64;
  // Matches any four-letter "i?86" such as "i386" or "i686".
  if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) return kProcessorArchitectureIntel;
  // Runs after the arm64 test, so "arm64" never reaches it; "armv7l" gives the 32-bit ARM code.
  if (m.rfind("arm", 0) == 0) return kProcessorArchitectureArm;
  return kProcessorArchitectureUnknown;
}

BoardInfo GetBoardInfo() {
  BoardInfo b;
  if (auto v = ReadHostLine("/sys/class/dmi/id/board_vendor")) b.vendor = Trim(*v);
  if (auto p = ReadHostLine("/sys/class/dmi/id/board_name")) b.product = Trim(*p);
  return b;
}

std::string GetSystemManufacturer() {
  const auto vendor = ReadHostLine("/sys/class/dmi/id/sys_vendor");
  return vendor ? Trim(*vendor) : std::string();
}

VirtualizationFacts GetVirtualizationFacts() {
  VirtualizationFacts f;
  std::ifstream in(HostPath("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // "flags" on x86; the first processor's list stands for all of them.
    if (line.rfind("flags", 0) != 0) continue;
    // A "flags" line with no colon is skipped, and the search moves on to the next line.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string w;
    while (words >> w) {
      if (w == "vmx") f.vmx_flag = true;
      if (w == "svm") f.svm_flag = true;
      if (w == "hypervisor") f.hypervisor_flag = true;
      if (w == "ept" || w == "npt") f.slat_flag = true;
    }
    // Only the first processor's flag line is read. Where no line starts with "flags", all four
    // cpuinfo flags stay false.
    break;
  }
  std::error_code ec;
  // With an error code, a failed check counts as no device instead of throwing.
  f.kvm_device = fs::exists(HostPath("/dev/kvm"), ec);
  return f;
}

bool IsProcessorFeaturePresent(uint32_t feature) {
  if (feature == PF_VIRT_FIRMWARE_ENABLED) {
    const VirtualizationFacts f = GetVirtualizationFacts();
    // vmx or svm listed, or a /dev/kvm present, each count as the feature being on.
    return f.vmx_flag || f.svm_flag || f.kvm_device;
  }
  // Second-level address translation is reported from the "ept" or "npt" flag of the first
  // processor's list.
  if (feature == PF_SECOND_LEVEL_ADDRESS_TRANSLATION) return GetVirtualizationFacts().slat_flag;
  return false;
}

}  // namespace platform
