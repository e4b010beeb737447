/*
 * Builds diagnosis.log from machine facts taken from the registry, WMI, the display-adapter list
 * and the graphics detector, then measures the product's processes and the whole system.
 * LogSystemInfo drives the flow: it writes the fixed lines first, then the nine labelled items of
 * GetSystemInfoItems once the graphics detector has finished, then one line per product or helper
 * process, and last the system load. Two pieces of state outlive a call. The per-process CPU
 * samplers are reused across calls and pruned to the processes seen in the latest log. The
 * previous system times are what MeasureSystemCpuLoad compares against.
 */
#include "common/pure_c++/feedback/diagnosis/system_info_log.h"

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/device_id.h"
#include "base/multi_inst.h"
#include "base/process_util.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "global_config/shared_caches.h"
#include "platform/display_adapters.h"
#include "platform/host_facts.h"
#include "platform/no_follow_file.h"
#include "platform/nt_version.h"
#include "platform/process_counters.h"
#include "platform/registry.h"
#include "platform/wmi.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/machine_probes.h"

namespace diagnosis {
namespace {

// Every line of diagnosis.log ends in CR LF, including each piece of the multi-line graphics-card
// text.
constexpr char kLineEnd[] = "\r\n";
constexpr char16_t kReleaseKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kPerformanceKey[] = u"SOFTWARE\\Velmora\\Kivoral\\Settings\\Common";
// Used both to round available memory down and total memory up to whole GiB.
constexpr std::uint64_t kBytesPerGiB = 1ULL << 30;

// Vendor codes by hardware-id substring, tested in this order, exact case.
struct VendorRule {
  const char16_t* marker;
  std::int32_t vendor;
};
// Tested in order and the first marker found wins, so an id holding two markers gets the earlier
// rule's code; both Qualcomm markers give 4.
constexpr std::array<VendorRule, 5> kVendorRules = {{
    {u"VEN_10DE", 3},  // NVIDIA
    {u"VEN_1002", 2},  // AMD
    {u"VEN_8086", 1},  // Intel
    {u"VEN_5143", 4},  // Qualcomm
    {u"VEN_QCOM", 4},  // Qualcomm
}};

// PerformanceMode (low 32 bits) -> text.
constexpr std::array<const char16_t*, 4> kPerformanceModes = {u"高", u"中", u"低", u"自定义"};

// The product's processes whose CPU and memory the log shows, then the
// helper programs shown only when their module path contains kProductMarker.
constexpr std::array<const char16_t*, 3> kProductProcesses = {u"DrellHeadless.exe", u"PelrinEmulator.exe",
                                                              u"Pelrin.exe"};
constexpr std::array<const char16_t*, 2> kHelperProcesses = {u"ZelkoAppEx.exe", u"ZelkoAppHost.exe"};
constexpr char16_t kProductMarker[] = u"Pelrin";
// Image paths are cut to this many characters before kProductMarker is searched, so a marker
// appearing only beyond them does not count.
constexpr std::size_t kModulePathChars = 260;

struct PreviousSystemTimes {
  std::mutex mutex;
  std::uint64_t idle = 0;
  std::uint64_t total = 0;  // kernel + user
};
PreviousSystemTimes& SystemTimes() {
  // Allocated once and never deleted, so the object is not destroyed at exit and stays usable by
  // any call made then.
  static PreviousSystemTimes* const times = new PreviousSystemTimes();
  return *times;
}

// Returns the first capture group of the first match as wide text, or empty when the pattern does
// not match; the regex is built anew on every call.
WString RegexGroup(const std::string& text, const char* pattern) {
  std::smatch match;
  const std::regex re(pattern);
  if (!std::regex_search(text, match, re)) return WString();
  return Utf8ToWide(match[1].str());
}

// "system cpu usage" of this interval; the current times become the
// previous ones.
std::int32_t MeasureSystemCpuLoad() {
  std::uint64_t idle = 0, kernel = 0, user = 0;
  // -1 when the system times cannot be read; the stored previous times are then left as they were.
  if (!platform::GetSystemTimes(&idle, &kernel, &user)) return -1;
  auto& prev = SystemTimes();
  std::lock_guard lock(prev.mutex);
  const std::uint64_t total = kernel + user;
  // On the first call the previous times are still zero, so the load covers everything since the
  // counters began.
  const std::int32_t load = SystemCpuLoadPercent(idle - prev.idle, total - prev.total);
  prev.idle = idle;
  prev.total = total;
  return load;
}

}  // namespace

// Example: idle 250 of total 1000 gives (1 - 0.25) x 100 = 75; idle 1 of total 3 gives 66.67,
// truncated to 66.
std::int32_t SystemCpuLoadPercent(std::uint64_t idle_delta, std::uint64_t total_delta) {
  if (total_delta == 0) return 0;
  const float idle_ratio = static_cast<float>(idle_delta) / static_cast<float>(total_delta);
  return static_cast<std::int32_t>((1.0f - idle_ratio) * 100.0f);
}

std::set<std::string> DisplayAdapterNames() {
  std::set<std::string> names;
  for (const auto& adapter : platform::ListDisplayAdapters()) names.insert(WideToUtf8(adapter.description));
  return names;
}

WString GetOsDisplayName() {
  std::uint32_t major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  // Only the low 16 bits of the build number are compared below.
  build &= 0xFFFF;
  WString text = u"Microsoft Windows ";
  // Any other major version, or a 6.x other than 6.1 to 6.3, adds no release word.
  if (major == 10) {
    // Build 22000 and above reads as 11, so 22631 gives "11" and 19045 gives "10".
    text += build < 22000 ? u"10" : u"11";
  } else if (major == 6) {
    if (minor == 3) text += u"8.1";
    else if (minor == 2) text += u"8";
    else if (minor == 1) text += u"7";
  }
  // Only x64 and x86 add a word size; any other architecture adds nothing.
  switch (platform::GetNativeProcessorArchitectureCode()) {
    case platform::kProcessorArchitectureAmd64:
      text += u" 64位";
      break;
    case platform::kProcessorArchitectureIntel:
      text += u" 32位";
      break;
    default:
      break;
  }
  text += u" ";
  WString release = RegReadString(HKEY_LOCAL_MACHINE, kReleaseKey, u"DisplayVersion", u"");
  // Falls back to ReleaseId when DisplayVersion is missing or empty; if both are, the text ends in
  // the space added above.
  if (release.empty()) release = RegReadString(HKEY_LOCAL_MACHINE, kReleaseKey, u"ReleaseId", u"");
  return text + release;
}

std::optional<WString> QueryWmiString(WStringView wql, WStringView property) {
  auto objects = platform::WmiExecQuery(u"ROOT\\CIMV2", wql);
  // Only the first returned object is read; a failed query and one with no rows both give nothing.
  if (!objects || objects->empty()) return std::nullopt;
  auto value = platform::WmiGet(objects->front(), property);
  if (!value || value->vt != platform::VT_BSTR) return std::nullopt;
  return value->bstr;
}

GpuInfo GpuInfoFromHardwareId(WStringView hardware_id, WStringView description) {
  GpuInfo info;
  info.description = WString(description);
  for (const auto& rule : kVendorRules) {
    if (hardware_id.find(rule.marker) != WStringView::npos) {
      info.vendor = rule.vendor;
      break;
    }
  }
  const std::string id = WideToUtf8(hardware_id);
  // Example: "PCI\VEN_10DE&DEV_1234" gives vendor 3 from the rule table, device_id "1234" and
  // vendor_id "10DE"; an id without these parts leaves them empty.
  info.device_id = RegexGroup(id, "DEV_([0-9A-Fa-f]{4})");
  info.vendor_id = RegexGroup(id, "VEN_([0-9A-Fa-f]{4})");
  return info;
}

std::vector<GpuInfo> GetGpuInfos() {
  std::vector<GpuInfo> out;
  // One GpuInfo per adapter in listing order; driver_version comes from the adapter, the other
  // fields from its hardware id and description.
  for (const auto& adapter : platform::ListDisplayAdapters()) {
    GpuInfo info = GpuInfoFromHardwareId(adapter.hardware_id, adapter.description);
    info.driver_version = adapter.driver_version;
    out.push_back(std::move(info));
  }
  return out;
}

WString GetGpuListText() {
  WString text;
  bool first = true;
  for (const auto& gpu : GetGpuInfos()) {
    // The separator goes before every entry but the first, so the text never ends in "\n"; no
    // adapters give empty text.
    if (!first) text += u"\n";
    first = false;
    text += gpu.description + u"(" + gpu.driver_date + u")";
  }
  return text;
}

WString GetPerformanceModeText() {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(HKEY_CURRENT_USER, kPerformanceKey, 0, platform::KEY_READ | platform::KEY_WOW64_64KEY,
                             &key) != platform::ERROR_SUCCESS) {
    return WString();
  }
  std::uint32_t type = 0;
  std::uint64_t value = 0;
  std::uint32_t size = sizeof value;
  const auto rc = platform::RegQueryValueEx(key, u"PerformanceMode", &type, reinterpret_cast<std::uint8_t*>(&value),
                                            &size);
  // Closed before the result is checked, so the key is released on both paths.
  platform::RegCloseKey(key);
  if (rc != platform::ERROR_SUCCESS || type != platform::REG_QWORD) return WString();
  // Only the low 32 bits pick the text: 2 gives the third entry, 0x100000001 the second, and 4 or
  // above gives empty.
  const auto mode = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
  return mode < kPerformanceModes.size() ? WString(kPerformanceModes[mode]) : WString();
}

std::vector<SystemInfoItem> GetSystemInfoItems() {
  std::vector<SystemInfoItem> items;
  items.emplace_back(u"操作系统", GetOsDisplayName());
  items.emplace_back(u"CPU型号", QueryWmiString(u"SELECT * FROM Win32_Processor", u"Name").value_or(WString()));
  items.emplace_back(u"主板", QueryWmiString(u"SELECT * FROM Win32_BaseBoard", u"Product").value_or(WString()));
  WString memory;
  const std::uint64_t total = platform::GetTotalPhysicalMemoryBytes().value_or(0);
  // A missing total leaves the memory item empty rather than showing zeros.
  if (total != 0) {
    const std::uint64_t available = platform::GetAvailablePhysicalMemoryBytes().value_or(0);
    // Available is rounded down and total up: 8.7 GiB free of 15.9 GiB reads "8GB" and "16GB".
    memory = Utf8ToWide(fmt::format("{}GB（可用）/ {}GB（总内存）", available / kBytesPerGiB,
                                    (total + kBytesPerGiB - 1) / kBytesPerGiB));
  }
  items.emplace_back(u"内存", memory);
  items.emplace_back(u"显卡型号", GetGpuListText());
  items.emplace_back(u"OpenGL版本", Utf8ToWide(sysinfo::GraphicInfoDetector::GetInstance().version()));
  items.emplace_back(u"Pelrin版本", MultiInst::Instance().GetMainVersion());
  items.emplace_back(u"Pelrin路径", MultiInst::Instance().GetComponentPath(ComponentKind::kProduct, false));
  items.emplace_back(u"性能配置", GetPerformanceModeText());
  return items;
}

int GetProcessCpuPercent(std::uint32_t process_id) {
  // pid 0 is rejected before any sampler is made.
  if (process_id == 0) return -1;
  std::lock_guard lock(ProcessCpuSamplers.mutex);
  // A sampler is created on a pid's first use and stays in the table across calls until
  // PruneCpuSamplers drops it.
  auto& sampler = ProcessCpuSamplers.samplers[process_id];
  if (!sampler) sampler = std::make_unique<ProcessCpuUsage>(process_id);
  // The lock is held through the sleeps, so up to three tries 250 ms apart, about 750 ms, block
  // every other caller; the first measured share returns at once.
  for (int attempt = 0; attempt < kCpuSampleTries; ++attempt) {
    const std::uint16_t share = sampler->Sample();
    if (share != ProcessCpuUsage::kNotMeasured) return share;
    std::this_thread::sleep_for(std::chrono::milliseconds(kCpuSampleRetryMs));
  }
  return -1;
}

void PruneCpuSamplers(const std::set<std::uint32_t>& seen) {
  std::lock_guard lock(ProcessCpuSamplers.mutex);
  // Removes every entry whose pid is not in `seen`; an empty set empties the table.
  std::erase_if(ProcessCpuSamplers.samplers, [&](const auto& entry) { return !seen.contains(entry.first); });
}

std::uint64_t GetPrivateMemoryKb(const platform::ProcessHandle& process) {
  return platform::GetProcessPrivateKb(process).value_or(0);
}

void LogSystemInfo(const std::filesystem::path& folder) {
  // Truncating replaces an earlier log; if opening fails, the writes below are dropped without a
  // report.
  platform::RegularFileStream out(folder / "diagnosis.log", std::ios::binary | std::ios::out | std::ios::trunc);
  auto line = [&](const std::string& text) { out << text << kLineEnd; };

  std::int32_t vendor = 0;
  std::string brand;
  sysinfo::GetCpuVendorAndBrand(vendor, brand);
  line("CPU: " + brand);
  line("windows version: " + sysinfo::GetOsVersionText());
  line("GPU: ");
  for (const auto& name : DisplayAdapterNames()) line(name);
  MultiInst& inst = MultiInst::Instance();
  line("MainVersion: " + WideToUtf8(inst.GetMainVersion()));
  line("KivoralVersion: " + WideToUtf8(inst.GetComponentVersion(ComponentKind::kProduct)));
  line("ImageVersion: " + WideToUtf8(inst.GetComponentVersion(ComponentKind::kImage)));
  line("DrellVersion: " + WideToUtf8(inst.GetComponentVersion(ComponentKind::kEngineBox)));
  line("GUID: " + base::DeviceId());
  line("ChannelId: " + std::to_string(static_cast<std::uint32_t>(inst.GetChannelId())));
  line("env detect desc: ");
  // Waits for the graphics detector before GetSystemInfoItems so that its OpenGL version item
  // holds the detected value.
  sysinfo::GraphicInfoDetector::GetInstance().DetectAndWait();
  for (const auto& [label, value] : GetSystemInfoItems()) {
    std::string text = WideToUtf8(value);
    // The graphics-card text spans lines; each gets the file's line end.
    std::string::size_type at = 0;
    // Each "\n" becomes CR LF and the search resumes past the two inserted bytes, so the new "\n"
    // is not matched again: "A\nB" becomes "A\r\nB".
    while ((at = text.find('\n', at)) != std::string::npos) {
      text.replace(at, 1, kLineEnd);
      at += 2;
    }
    line(WideToUtf8(label) + ": " + text);
  }

  std::set<std::uint32_t> seen;
  for (const char16_t* name : kProductProcesses) {
    // CPU is measured for the one pid found by name, while the loop below adds up the private
    // memory of every process with that name.
    const std::uint32_t pid = GetProcessIdByName(WString(name));
    const int cpu = GetProcessCpuPercent(pid);
    std::uint64_t memory = 0;
    for (const auto& process : OpenProcessesByName(name)) memory += GetPrivateMemoryKb(process);
    seen.insert(pid);
    line(fmt::format("{} cpu:{} private memory:{}", WideToUtf8(name), cpu, memory));
  }
  for (const char16_t* name : kHelperProcesses) {
    for (const auto& process : OpenProcessesByName(name)) {
      auto path = platform::GetProcessImagePath(process);
      // Helpers whose image path cannot be read, or whose cut path lacks kProductMarker, are
      // neither logged nor kept in `seen`.
      if (!path) continue;
      if (path->size() > kModulePathChars) path->resize(kModulePathChars);
      if (path->find(kProductMarker) == WString::npos) continue;
      seen.insert(process.pid());
      line(fmt::format("{} cpu:{} private memory:{}", WideToUtf8(name), GetProcessCpuPercent(process.pid()),
                       GetPrivateMemoryKb(process)));
    }
  }
  // Pruning runs after both loops, so samplers survive only for the processes listed in this log.
  PruneCpuSamplers(seen);
  // Taken last, and measured from the times stored by the previous call.
  line(fmt::format("system cpu usage:{}", MeasureSystemCpuLoad()));
}

}  // namespace diagnosis
