/*
 * Gathers the machine's virtualisation facts into one parameter set and reports it as "env_status"
 * through the process-wide reporter; separately, writes a device id into the registry under both
 * the machine and the user hive.
 */
#include "boot/env_status.h"

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "kivoral_report/reporter.h"
#include "platform/host_facts.h"
#include "sysinfo/machine_probes.h"

namespace boot {
namespace {

constexpr char kEnvStatusEvent[] = "env_status";
constexpr char16_t kSvidValue[] = u"svid";

// Turns the processor-feature query into the text "1" or "0", the form both flag parameters of the
// event take.
std::string FeatureFlag(std::uint32_t feature) { return platform::IsProcessorFeaturePresent(feature) ? "1" : "0"; }

}  // namespace

base::EventParams EnvStatusParams(const std::string& source) {
  base::EventParams params;
  params["source"] = source;
  // The numeric states are sent as decimal text, since every event parameter is a string.
  params["hyperv_state"] = std::to_string(sysinfo::GetHyperVState());
  params["vt_state"] = FeatureFlag(platform::PF_VIRT_FIRMWARE_ENABLED);
  params["vt_support"] = std::to_string(sysinfo::GetCpuVtSupport());
  params["ept_state"] = FeatureFlag(platform::PF_SECOND_LEVEL_ADDRESS_TRANSLATION);
  params["base_board_vendor"] = sysinfo::GetBaseboardId();
  return params;
}

void ReportEnvStatus(const std::string& source) {
  kivoral_report::Reporter::GetInstance().Report(kEnvStatusEvent, EnvStatusParams(source));
}

void SaveSvid(const std::string& device_id) {
  const WString id = Utf8ToWide(device_id);
  // One key path serves both hives; each write's result is dropped, so a failing HKLM write does
  // not stop the HKCU one.
  const WString key = MultiInst::Instance().GetEnvKeyPath();
  (void)RegWriteString(HKEY_LOCAL_MACHINE, key, kSvidValue, id);
  (void)RegWriteString(HKEY_CURRENT_USER, key, kSvidValue, id);
}

}  // namespace boot
