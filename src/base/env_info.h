#pragma once
// The device environment record that every backend request carries as
// "env_info", and the way engine code gets one.
//
// System inspection fills the record (sysinfo's FillEnvInfo); the program's
// start-up installs that as the provider, so that the install engine and the
// backend fetchers, which sit below system inspection, never include it.
// Tests set a provider in their fixture or live with the defaults.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_cpu_core_number = 0;
  int32_t physical_memory = 0;
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string drell_version;
  std::string kivoral_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string zorpa;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t qiv_install_time = 0;
  uint64_t qiv_open_time = 0;
  int32_t is_support_hyperv = 1;
  int32_t hyperv_env_state = 0;
  int32_t hyperv_fix_reboot_state = -2;
};

// Every key of the record, always present.
void to_json(nlohmann::json& j, const EnvInfo& info);

namespace base {

using EnvInfoProvider = std::function<EnvInfo()>;

// Installs the provider; an empty function removes it. Any thread.
void SetEnvInfoProvider(EnvInfoProvider provider);

// A record for one request, right before its body is built: the provider's,
// or a default-built record while none is installed. Any thread; the
// provider must be thread-safe and never throw.
[[nodiscard]] EnvInfo GetEnvInfo();

}  // namespace base
