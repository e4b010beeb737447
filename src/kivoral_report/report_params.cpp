/*
 * Supplies the parameters the reporter attaches to events. InitVireloConfig fills the SDK
 * settings, and InitCommonParams takes a one-time snapshot of machine and install facts.
 * InitVolatileParams registers callables that read registry, layout, screen, memory and network
 * values whenever they are called. The helpers turn raw platform readings into report text: memory
 * units, screen size, dpi scale, call type and a CPU extension sum. Two values are cached for the
 * process, the extension sum and the first non-empty ZorpaId.
 */
#include "kivoral_report/report_params.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "base/user_locale.h"
#include "base/xxtea.h"
#include "common/zorpa_vexo/zorpa_vexo.h"
#include "global_config/process_command_line.h"
#include "platform/cpuid.h"
#include "platform/display.h"
#include "platform/file_ops.h"
#include "platform/host_facts.h"
#include "report/analytics_keys.h"
#include "report/virelo_client.h"
#include "sysinfo/machine_probes.h"
#include "sysinfo/power_status.h"
#include "sysinfo/security_software.h"
#include "sysinfo/wifi_info.h"

namespace param {
namespace {

constexpr std::int32_t kNoClientType = -1;
constexpr double kMillimetresPerInch = 25.4;

// How the program was started: the "--from" number and its call type.
struct CallTypeRow {
  long from;
  const char* call_type;
};
// GetCallType looks up the parsed number here. For example, 1011 gives "2", and a number absent
// from the table gives kOtherCallType.
constexpr CallTypeRow kCallTypes[] = {{1000, "1"}, {1009, "1"}, {1010, "5"}, {1011, "2"},
                                      {2, "4"},    {4, "4"},    {8, "3"}};
constexpr const char* kOtherCallType = "6";

// Bits of CPUID leaves 1 (ECX) and 7 (EBX) and the digit each adds.
struct CpuExtension {
  std::uint32_t leaf;
  bool in_ebx;
  int bit;
  int weight;
};
// Each set bit adds its weight, so the sum reads as four decimal flags. AVX, AVX2 and AES-NI give
// 111, and MOVBE alone gives 1000.
constexpr CpuExtension kCpuExtensions[] = {
    {1, false, 28, 1},     // AVX
    {7, true, 5, 10},      // AVX2
    {1, false, 25, 100},   // AES-NI
    {1, false, 22, 1000},  // MOVBE
};

// CPU vendor codes and their report names.
const char* CpuVendorName(std::int32_t code) {
  // Any other code gives "Unknown", including the 0 that InitCommonParams starts with if the probe
  // leaves it unchanged.
  switch (code) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "Other";
    case 4: return "Qualcomm";
    default: return "Unknown";
  }
}

std::string EngineKeyString(WStringView name) {
  const WString key = MultiInst::Instance().GetKeyPath(ComponentKind::kProduct);
  // The value is read under the current user's product key, with an empty default passed in.
  return WideToUtf8(RegReadString(HKEY_CURRENT_USER, key, name, u""));
}

std::string QwordText(HKEY root, const WString& key, WStringView name, std::int64_t fallback) {
  // The fallback goes through uint64 and the result comes back as int64. So a fallback of -1
  // prints "-1", and so does a stored value with all bits set.
  return std::to_string(static_cast<std::int64_t>(RegReadQword(root, key, name, static_cast<std::uint64_t>(fallback))));
}

std::string ComponentVersion(ComponentType kind) {
  return WideToUtf8(MultiInst::Instance().GetComponentVersion(kind));
}

// The channel id is printed as an unsigned 32-bit number.
std::string ChannelIdText() { return std::to_string(static_cast<std::uint32_t>(MultiInst::Instance().GetChannelId())); }

std::string PhysicalMemoryGiB() {
  const std::optional<std::uint64_t> installed_kib = platform::GetPhysicallyInstalledMemoryKiB();
  // KiB shifted by 20 gives whole GiB, truncated: 16777216 KiB gives "16". A missing or zero
  // reading falls back to the total below.
  if (installed_kib && *installed_kib != 0) return std::to_string(*installed_kib >> 20);
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::uint64_t total = platform::GetTotalPhysicalMemoryBytes().value_or(0);
  // The byte total is rounded up to whole GiB: 8.5 GiB gives "9". An unknown total gives "0".
  return std::to_string((total + kGiB - 1) / kGiB);
}

std::string AvailableMemoryMiB() {
  const std::optional<std::uint64_t> available = platform::GetAvailablePhysicalMemoryBytes();
  // Bytes shifted by 20 give MiB, truncated: 3 GiB available gives "3072".
  return available ? std::to_string(*available >> 20) : "DEFAULT_VALUE";
}

std::string MillisecondsSinceEpoch() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Vertical refresh rate in Hz of the screen; empty without a screen.
std::string MonitorRefreshRate() {
  platform::HDC screen = platform::GetDC(nullptr);
  // Without a screen device context the rate is an empty string.
  if (screen == nullptr) return std::string();
  const int hertz = platform::GetDeviceCaps(screen, platform::VREFRESH);
  platform::ReleaseDC(nullptr, screen);
  return std::to_string(hertz);
}

// The screen's diagonal in inches from its physical size; "-1" without a
// screen.
std::string ScreenInch() {
  platform::HDC screen = platform::GetDC(nullptr);
  if (screen == nullptr) return "-1";
  const double width_mm = platform::GetDeviceCaps(screen, platform::HORZSIZE);
  const double height_mm = platform::GetDeviceCaps(screen, platform::VERTSIZE);
  platform::ReleaseDC(nullptr, screen);
  constexpr double kMillimetresPerInch = 25.4;
  // A 300 × 200 mm screen gives sqrt(130000) ≈ 360.6 mm, divided by 25.4, which prints as "14.2".
  return fmt::format("{:.1f}", std::sqrt(width_mm * width_mm + height_mm * height_mm) / kMillimetresPerInch);
}

// "WIDTHxHEIGHT" of the primary screen in pixels; "0x0" without a screen.
std::string Resolution() {
  return fmt::format("{}x{}", platform::GetSystemMetrics(platform::SM_CXSCREEN),
                     platform::GetSystemMetrics(platform::SM_CYSCREEN));
}

}  // namespace

void InitVireloConfig(VireloConfig& config) {
  // Only the app key, debug and db_dir are set here; any other field keeps what the caller put in.
  config.app_key = report::AnalyticsAppKey();
  config.debug = MultiInst::Instance().IsVireloDebugEnabled();
  config.db_dir = WideToUtf8(MultiInst::Instance().GetAppDataDir(AppDataFolder::kDb, true));
}

void InitCommonParams(CommonParams& params) {
  MultiInst& layout = MultiInst::Instance();
  // One OS reading feeds both system_version and client_platform_version.
  const std::string os_version = sysinfo::GetOsVersionText();
  std::int32_t vendor = 0;
  std::string brand;
  sysinfo::GetCpuVendorAndBrand(vendor, brand);
  const sysinfo::PowerStatus power;
  // hardware_concurrency may return 0 when it cannot tell. The same count fills both
  // cpu_core_number and logic_cpu_core_number.
  const unsigned threads = std::thread::hardware_concurrency();
  params["data_version"] = "v0002";
  // One-character values go in as strings, not literals: g++ 12 at -O2 and
  // above misreports assigning such a literal as an overlapping copy
  // (-Wrestrict, GCC bug 105329).
  params["os_type"] = std::string("3");
  params["architecture"] = sysinfo::GetArchitectureName(false);
  params["architecture_machine"] = sysinfo::GetArchitectureName(true);
  params["biz_id"] = "Pelrin";
  params["cpu_core_number"] = std::to_string(threads);
  params["physical_cpu_core_number"] = std::to_string(sysinfo::GetPhysicalCoreCount());
  params["logic_cpu_core_number"] = std::to_string(threads);
  params["windows_manufacturer"] = platform::GetSystemManufacturer();
  params["locale"] = WideToUtf8(GetUserLocaleTag());
  params["system_type"] = "windows";
  params["system_version"] = os_version;
  params["physical_memory"] = PhysicalMemoryGiB();
  params["device_perf_tier"] = EngineKeyString(u"DevicePerfTier");
  params["install_source"] =
      WideToUtf8(RegReadString(HKEY_LOCAL_MACHINE, layout.GetKeyPath(ComponentKind::kBase), u"InstallSource", u""));
  // This map is filled once, so the timestamp is the time of this call, not of each event.
  params["timestamp"] = MillisecondsSinceEpoch();
  params["client_platform"] = "Windows";
  params["client_platform_version"] = os_version;
  params["monitor_refresh_rate"] = MonitorRefreshRate();
  params["cpu_vendor"] = CpuVendorName(vendor);
  params["cpu_model"] = brand;
  // "1" when a battery is present.
  params["laptop"] = std::string(power.has_battery ? "1" : "0");
  params["ac_status"] = std::to_string(power.ac_line_status);
  // Four stored values, each empty when its stored flag or the device id is empty (see GetOaid).
  params["win_oaid"] = GetOaid(1);
  params["mobile_oaid"] = GetOaid(3);
  params["pc_oaid"] = GetOaid(2);
  params["pc_old_oaid"] = GetOaid(4);
}

void InitVolatileParams(ParamGetters& getters) {
  // Each entry is a callable, so its value is read when the getter runs, not during this call.
  getters["main_version"] = [] { return WideToUtf8(MultiInst::Instance().GetMainVersion()); };
  getters["kivoral_version"] = [] { return ComponentVersion(ComponentKind::kProduct); };
  getters["client_type"] = [] {
    const std::int32_t type = MultiInst::Instance().GetClientType();
    // A client type of -1 reports an empty string.
    return type == kNoClientType ? std::string() : std::to_string(type);
  };
  getters["media_channel"] = ChannelIdText;
  getters["knowledgebase_version"] = [] { return ComponentVersion(ComponentKind::kKnowledgebase); };
  getters["pelrin_version"] = [] { return ComponentVersion(ComponentKind::kProductAlias); };
  getters["pelrin_agent_version"] = [] { return ComponentVersion(ComponentKind::kPelrinAgent); };
  getters["pelrin_gateway_version"] = [] { return EngineKeyString(u"PelrinGatewayVersion"); };
  getters["skyvane_version"] = [] { return ComponentVersion(ComponentKind::kSkyvane); };
  getters["docpreview_version"] = GetDocPreviewVersion;
  getters["channel_id"] = ChannelIdText;
  getters["call_type"] = [] { return GetCallType(); };
  getters["dpi"] = GetDpi;
  getters["screen_inch"] = ScreenInch;
  getters["resolution"] = Resolution;
  // imei is always empty, and region is always "CN".
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] {
    return WideToUtf8(RegReadString(HKEY_CURRENT_USER, u"Software\\Velmora\\Pelrin\\LoginInfo", u"openid", u""));
  };
  getters["login_type"] = [] {
    return WideToUtf8(RegReadString(HKEY_CURRENT_USER, u"Software\\Velmora\\Pelrin\\LoginInfo", u"login_type", u""));
  };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = AvailableMemoryMiB;
  getters["cpu_special_instruction"] = GetCpuSpecialInstruction;
  getters["security_software_type"] = [] { return std::to_string(sysinfo::GetSecuritySoftwareType()); };
  getters["is_system_tray_mode"] = [] {
    // The -1 fallback makes an unread value report "-1", unlike the 0 fallback of the next two
    // keys.
    return QwordText(HKEY_CURRENT_USER, MultiInst::Instance().GetKeyPath(ComponentKind::kProduct),
                     u"is_system_tray_mode", -1);
  };
  getters["image_boot_count"] = [] {
    return QwordText(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKeyPath(), u"ImageBootCount", 0);
  };
  getters["remote_controlling"] = [] {
    return QwordText(HKEY_CURRENT_USER, MultiInst::Instance().GetKeyPath(ComponentKind::kProduct),
                     u"RemoteControlling", 0);
  };
  getters["wifi"] = [] {
    // The Wi-Fi info is refreshed before the SSID is read, so each call reflects the current
    // connection.
    sysinfo::RefreshWifiInfo(sysinfo::GetWifiInfo());
    return sysinfo::GetWifiSsid();
  };
  InitZorpaVexoGuid(getters);
}

void InitZorpaVexoGuid(ParamGetters& getters) {
  // Both keys share one cached id. vexo40 and vexo32 are always empty.
  getters["A153"] = GetCachedZorpaId;
  getters["z36"] = GetCachedZorpaId;
  getters["guid"] = [] { return VireloClient::VireloDeviceId(); };
  getters["vexo40"] = [] { return std::string(); };
  getters["vexo32"] = [] { return std::string(); };
}

std::string GetCallType(const std::vector<WString>& args) {
  std::string value;
  // The search starts at 1, skipping the program path. It needs i + 1 < size, so a trailing
  // "--from" with no value is ignored. The first occurrence wins.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == u"--from") {
      value = WideToUtf8(args[i + 1]);
      break;
    }
  }
  if (value.empty()) return kOtherCallType;
  // errno is cleared so that a stale ERANGE from earlier code is not mistaken for overflow here.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  // strtol accepts leading digits: "1011x" parses as 1011 and gives "2". "abc" has no digits and
  // overflow sets ERANGE; both give "6".
  if (end == value.c_str() || errno == ERANGE) return kOtherCallType;
  for (const CallTypeRow& row : kCallTypes) {
    if (row.from == number) return row.call_type;
  }
  return kOtherCallType;
}

// Looks up the call type in this process's own arguments.
std::string GetCallType() { return GetCallType(GetProcessArguments()); }

std::string GetDpi() {
  const std::string stored = EngineKeyString(u"CurrentDpi");
  // A stored CurrentDpi is returned verbatim, without scaling.
  if (!stored.empty()) return stored;
  int dpi = 0;
  if (platform::HDC screen = platform::GetDC(nullptr)) {
    dpi = platform::GetDeviceCaps(screen, platform::LOGPIXELSX);
    platform::ReleaseDC(nullptr, screen);
  }
  // The logical dpi is scaled against 96: 144 gives "1.50", and no screen gives "0.00".
  return fmt::format("{:.2f}", static_cast<float>(dpi) / 96.0f);
}

std::string GetOaid(int index) {
  const std::string stored = MultiInst::Instance().GetEnvFlag(index);
  // An empty stored value or an empty device id yields an empty string.
  if (stored.empty()) return std::string();
  const std::string& device_id = VireloClient::VireloDeviceId();
  if (device_id.empty()) return std::string();
  // The device id serves as the key to decrypt the Base64 stored value.
  return XxteaDecryptBase64(device_id, stored);
}

std::string GetCpuSpecialInstruction() {
  // The static is initialised once per process, thread-safely, so CPUID runs only on the first
  // call.
  static const std::string flags = [] {
    int sum = 0;
    for (const CpuExtension& extension : kCpuExtensions) {
      // Every row reads subleaf 0 of its leaf.
      const platform::CpuidRegs regs = platform::Cpuid(extension.leaf, 0);
      const std::uint32_t word = extension.in_ebx ? regs.ebx : regs.ecx;
      if ((word >> extension.bit) & 1u) sum += extension.weight;
    }
    return std::to_string(sum);
  }();
  return flags;
}

std::string GetDocPreviewVersion() {
  const WString folder = MultiInst::Instance().GetComponentPath(ComponentKind::kDocPreview, false);
  // An empty component path reports no version.
  if (folder.empty()) return std::string();
  // A check that fails for another reason than a missing file counts as
  // missing too: the version is reported only for a component seen in place.
  const WString library = base::JoinPath(folder, u"docpreview_core.dll");
  if (platform::GetFileAttributes(library) == platform::INVALID_FILE_ATTRIBUTES) return std::string();
  return ComponentVersion(ComponentKind::kDocPreview);
}

std::string GetCachedZorpaId() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  // An empty result is not cached and is queried again on the next call. Concurrent callers wait
  // on the lock while a query runs.
  if (cached.empty()) cached = zorpa_vexo::QueryZorpaId();
  return cached;
}

}  // namespace param
