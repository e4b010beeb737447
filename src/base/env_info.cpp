/*
 * Serialises the environment record to JSON, and keeps the process-wide provider that GetEnvInfo
 * calls, falling back to a default-built record.
 */
#include "base/env_info.h"

#include <utility>

#include "base/hook_slot.h"

void to_json(nlohmann::json& j, const EnvInfo& e) {
  // Each key equals its field name. nlohmann::json objects sort their keys, so the dump comes out
  // in alphabetical order, not in this order. Integers stay numbers and strings stay strings,
  // empty ones included.
  j = nlohmann::json{
      {"client_type", e.client_type},
      {"oem_type", e.oem_type},
      {"cpu_core_number", e.cpu_core_number},
      {"physical_memory", e.physical_memory},
      {"is_auto_pre_download", e.is_auto_pre_download},
      {"is_open_market", e.is_open_market},
      {"vt_state", e.vt_state},
      {"hyperv_state", e.hyperv_state},
      {"drell_version", e.drell_version},
      {"kivoral_version", e.kivoral_version},
      {"architecture", e.architecture},
      {"architecture_machine", e.architecture_machine},
      {"cpu_vendor", e.cpu_vendor},
      {"cpu_model", e.cpu_model},
      {"graphics_model", e.graphics_model},
      {"graphics_vendor", e.graphics_vendor},
      {"guid", e.guid},
      {"image_version", e.image_version},
      {"locale", e.locale},
      {"login_openid", e.login_openid},
      {"login_type", e.login_type},
      {"main_version", e.main_version},
      {"media_channel", e.media_channel},
      {"zorpa", e.zorpa},
      {"region", e.region},
      {"system_version", e.system_version},
      {"max_disk_size", e.max_disk_size},
      {"qiv_install_time", e.qiv_install_time},
      {"qiv_open_time", e.qiv_open_time},
      {"is_support_hyperv", e.is_support_hyperv},
      {"hyperv_env_state", e.hyperv_env_state},
      {"hyperv_fix_reboot_state", e.hyperv_fix_reboot_state},
      {"physical_cpu_core_number", e.physical_cpu_core_number},
  };
}

namespace base {
namespace {

HookSlot<EnvInfo()>& Provider() {
  static auto* const slot = new HookSlot<EnvInfo()>();  // used until exit, also by late threads
  return *slot;
}

}  // namespace

void SetEnvInfoProvider(EnvInfoProvider provider) { Provider().Set(std::move(provider)); }

EnvInfo GetEnvInfo() {
  const auto provider = Provider().Get();
  // Without a provider the defaults are sent: client_type -1, vt_state -2, hyperv_fix_reboot_state
  // -2, is_support_hyperv 1, and empty strings. Each call builds a fresh record.
  return provider ? (*provider)() : EnvInfo();
}

}  // namespace base
