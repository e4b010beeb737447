#include "sysinfo/env_info.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "base/device_id.h"
#include "base/kept_value.h"
#include "base/multi_inst.h"
#include "base/process_util.h"
#include "base/text_convert.h"
#include "base/user_locale.h"
#include "base/windows_version.h"
#include "platform/file_times.h"
#include "platform/host_facts.h"
#include "sysinfo/disk_list.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/machine_probes.h"
#include "sysinfo/vt_driver_probe.h"
#include "tool/settings_switches.h"

namespace {

// Component kinds whose versions the record carries.
constexpr WStringView kProductProcessName = u"Pelrin.exe";

std::atomic<int> g_default_builds{0};

// The device identity belongs to the analytics layer, which hands both ids
// down (base/device_id.h).
std::string DeviceGuid() { return base::DeviceId(); }
std::string DeviceZorpaId() { return base::IdentityLibraryId(); }

std::string UpperBytes(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The default record once built, and the driver probe's kept answer; both
// forgotten only by ForgetEnvInfoForTesting.
base::KeptValue<EnvInfo>& KeptRecord() {
  static auto* const kept = new base::KeptValue<EnvInfo>();  // late threads may still fill records
  return *kept;
}
sysinfo::VtProbeCache& VtCache() {
  static auto* const cache = new sysinfo::VtProbeCache();  // as Kept
  return *cache;
}

EnvInfo DefaultEnvInfo() { return KeptRecord().Get(BuildDefaultEnvInfo); }

}  // namespace

EnvInfo BuildDefaultEnvInfo() {
  g_default_builds.fetch_add(1);
  EnvInfo info;
  const sysinfo::SystemInfo system;
  info.cpu_core_number = system.hardware_threads;
  info.physical_cpu_core_number = system.physical_cores;
  info.physical_memory = system.memory_gb;
  info.architecture = system.architecture;
  info.architecture_machine = system.architecture_machine;
  info.cpu_vendor = system.cpu_vendor;
  info.cpu_model = system.cpu_brand;
  info.system_version = system.os_version;
  info.locale = WideToUtf8(GetUserLocaleTag());
  info.max_disk_size = sysinfo::PickBestDrive().free_bytes;
  auto& graphics = sysinfo::GraphicInfoDetector::GetInstance();
  graphics.DetectAndWait();
  info.graphics_vendor = graphics.vendor_class();
  info.graphics_model = graphics.renderer();
  info.guid = DeviceGuid();
  return info;
}

int DefaultEnvInfoBuildsForTesting() { return g_default_builds.load(); }

void ForgetEnvInfoForTesting() {
  KeptRecord().ForgetForTesting();
  sysinfo::VtProbeCache& cache = VtCache();
  std::lock_guard lock(cache.mutex);
  cache.state = sysinfo::VtProbeCache{}.state;
}

int32_t QueryVtState() {
  if (!IsWindows7()) {
    if (sysinfo::GetHyperVState() == 1) return 1;
    switch (sysinfo::GetCpuVtSupport()) {
      case 0:
        return 0;
      case 1:
        return platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED) ? 1 : 0;
      default:
        return -1;
    }
  }
  // Windows 7 cannot tell; only the product's driver can, and it is worth
  // loading only when the processor has the feature at all.
  if (sysinfo::GetCpuVtSupport() != 1) return 0;
  return sysinfo::QueryVtStateByDriver(VtCache());
}

uint64_t GetProductInstallTime() {
  const WString path = MultiInst::Instance().GetInstallPath(false);
  if (path.empty()) return 0;
  // Seconds since 1970 straight from the file system: no detour through a
  // local calendar date, so no daylight-saving hour creeps in.
  const auto created = platform::GetFileCreationTime(path);
  if (!created || *created < 0) return 0;
  return static_cast<uint64_t>(*created);
}

EnvInfo FillEnvInfo() {
  EnvInfo info = DefaultEnvInfo();
  MultiInst& layout = MultiInst::Instance();
  info.drell_version = WideToUtf8(layout.GetComponentVersion(ComponentKind::kEngineBox));
  info.kivoral_version = WideToUtf8(layout.GetComponentVersion(ComponentKind::kProduct));
  info.client_type = layout.GetClientType();
  info.oem_type = 0;
  info.hyperv_state = sysinfo::GetHyperVState();
  info.image_version = WideToUtf8(layout.GetComponentVersion(ComponentKind::kImage));
  info.main_version = WideToUtf8(layout.GetMainVersion());
  info.media_channel = std::to_string(static_cast<uint32_t>(layout.GetChannelId()));
  info.vt_state = QueryVtState();
  info.login_openid.clear();
  info.login_type.clear();
  info.zorpa = DeviceZorpaId();
  info.region = UpperBytes(WideToUtf8(GetUserCountryCode()));
  info.is_auto_pre_download = tool::GetPreDownloadSwitch();
  info.is_open_market = GetProcessIdByName(WString(kProductProcessName)) != 0 ? 1 : 0;
  info.qiv_install_time = GetProductInstallTime();
  info.qiv_open_time = layout.GetAppStoreLaunchTime();
  info.hyperv_env_state = sysinfo::IsHyperVGuest();
  return info;
}
