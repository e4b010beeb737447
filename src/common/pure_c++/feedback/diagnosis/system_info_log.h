#pragma once
// "diagnosis.log": the machine and the product at the moment a diagnosis
// archive is made (processor, Windows release, display adapters, component
// versions, device id and channel, labelled system facts, CPU share and
// private memory of the product's processes, overall CPU load).
//
// Threads: LogSystemInfo runs on the diagnosis worker thread. The CPU
// samplers (the process-wide ProcessCpuSamplers table) are guarded by their
// mutex, which GetProcessCpuPercent holds across its waits, so a concurrent
// caller waits up to about 750 ms. The previous system times have a mutex of
// their own. Everything else keeps no state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/wide.h"

namespace diagnosis {

// One display adapter. vendor: 0 none of the below, 1 Intel, 2 AMD,
// 3 NVIDIA, 4 Qualcomm (see the rule table in the .cpp).
struct GpuInfo {
  std::int32_t vendor = 0;
  WString description;
  WString driver_date;
  WString driver_version;
  WString device_id;  // the four hex digits after "DEV_" of the hardware id
  WString vendor_id;  // the four hex digits after "VEN_"
};

// {label, value}
using SystemInfoItem = std::pair<WString, WString>;

// Waits between the tries of GetProcessCpuPercent, and how many tries.
inline constexpr std::uint32_t kCpuSampleRetryMs = 250;
inline constexpr int kCpuSampleTries = 3;

// Writes "diagnosis.log" (UTF-8, CR LF line ends) into `folder`, replacing
// an earlier one. A file that cannot be created is not reported.
void LogSystemInfo(const std::filesystem::path& folder);

// The nine labelled facts, in their fixed order.
std::vector<SystemInfoItem> GetSystemInfoItems();

// "Microsoft Windows 11 64位 23H2": release word, word size and the
// DisplayVersion (or ReleaseId) of the release's registry key.
WString GetOsDisplayName();

// One text property of the first object of a WQL query on ROOT\CIMV2;
// nothing when the query fails or the property is no text.
std::optional<WString> QueryWmiString(WStringView wql, WStringView property);

// "description(driver date)" of every adapter, joined by "\n".
WString GetGpuListText();
std::vector<GpuInfo> GetGpuInfos();
// The GpuInfo of one SetupAPI hardware id and description (driver facts
// left empty).
GpuInfo GpuInfoFromHardwareId(WStringView hardware_id, WStringView description);

// "高", "中", "低" or "自定义" for the product's PerformanceMode 0 to 3 (a
// REG_QWORD); empty for anything else.
WString GetPerformanceModeText();

// The process's CPU share in percent, -1 when not available (pid 0, or no
// share after kCpuSampleTries tries kCpuSampleRetryMs apart).
int GetProcessCpuPercent(std::uint32_t process_id);

// Drops the sampler of every process id not in `seen`.
void PruneCpuSamplers(const std::set<std::uint32_t>& seen);

// Private memory of the process in KiB; 0 when it cannot be read.
std::uint64_t GetPrivateMemoryKb(const platform::ProcessHandle& process);

// The overall CPU load of an interval: (1 - idle / total) x 100, truncated.
// An interval in which no processor time passed counts as 0 % load.
std::int32_t SystemCpuLoadPercent(std::uint64_t idle_delta, std::uint64_t total_delta);

// The display adapters' names, each once, in byte order (UTF-8).
std::set<std::string> DisplayAdapterNames();

}  // namespace diagnosis
