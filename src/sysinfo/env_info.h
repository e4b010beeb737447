#pragma once
// The device environment record that every backend request carries as
// "env_info": processor, memory, system, locale, best drive, graphics and
// device id (gathered once per process into a default record), and the
// product's registry state, component versions, whether the product runs and
// the virtualisation state (read again on every call).
//
// FillEnvInfo may run on any thread, several at once. The first call builds
// the process-wide default record (concurrent first callers wait for that one
// build, which runs the drive write tests); later calls copy it and read the
// per-call fields. Nothing fails: a probe that fails leaves the value it
// gives for failure. MultiInst must be initialised before the first call.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_cpu_core_number = 0;
  int32_t physical_memory = 0;  // GiB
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
  uint64_t max_disk_size = 0;     // bytes
  uint64_t qiv_install_time = 0;  // seconds since 1970 UTC
  uint64_t qiv_open_time = 0;
  int32_t is_support_hyperv = 1;
  int32_t hyperv_env_state = 0;
  int32_t hyperv_fix_reboot_state = -2;
};

// A filled copy of the record.
[[nodiscard]] EnvInfo FillEnvInfo();

// Fills the process-wide default record; only the first FillEnvInfo calls it.
[[nodiscard]] EnvInfo BuildDefaultEnvInfo();

// How many times the default record has been built in this process.
[[nodiscard]] int DefaultEnvInfoBuildsForTesting();

// The hardware-virtualisation state: 1 on, 0 off, -1 unknown (see the rule
// in the .cpp).
[[nodiscard]] int32_t QueryVtState();

// Creation time of the product's install folder in seconds since 1970 UTC;
// 0 when the product has no install folder or it cannot be read.
[[nodiscard]] uint64_t GetProductInstallTime();

// Every key of the record, always present; int32 fields as signed, uint64
// fields as unsigned numbers. The object keeps its keys sorted.
void to_json(nlohmann::json& j, const EnvInfo& info);
