#include "sysinfo/security_software.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "base/exe_path.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/task_runner.h"
#include "platform/wmi.h"
#include "sysinfo/graphic_info.h"

namespace sysinfo {
namespace {

struct SecuritySoftwareWeight {
  WStringView key;  // looked for, case-sensitive, in a display name
  uint64_t weight;
};

// In the order the keys are tried: a display name counts for the first key
// it contains only.
constexpr std::array<SecuritySoftwareWeight, 5> kSecuritySoftwareWeights{{
    {u"沐岩", 1000},
    {u"砺川", 100},
    {u"澄屿", 1},
    {u"Tarvik", 10},
    {u"霁原", 10000},
}};

constexpr WStringView kValueName = u"SecuritySoftwareType";
constexpr WStringView kScanningProgram = u"Pelrin.exe";
constexpr int32_t kNotRead = -1;

std::atomic<int32_t> g_cached_type{kNotRead};

struct ScanState {
  std::mutex mutex;
  base::TaskRunner* tasks = nullptr;
  bool started = false;
};
ScanState& Scan() {
  static ScanState* const state = new ScanState();
  return *state;
}

// The one rescan of the process, once a runner is there to run it.
void StartScanOnce() {
  ScanState& scan = Scan();
  std::lock_guard lock(scan.mutex);
  if (scan.started || scan.tasks == nullptr) return;
  scan.started = scan.tasks->Post("security software scan",
                                  [](const base::CancellationToken& cancel) {
                                    if (!cancel.IsCancelled()) UpdateSecuritySoftwareType();
                                  });
}

}  // namespace

uint64_t SecuritySoftwareTypeOf(const std::vector<WString>& display_names) {
  uint64_t sum = 0;
  std::set<uint64_t> counted;
  for (const WString& name : display_names) {
    for (const SecuritySoftwareWeight& entry : kSecuritySoftwareWeights) {
      if (name.find(entry.key) == WString::npos) continue;
      if (counted.insert(entry.weight).second) sum += entry.weight;
      break;
    }
  }
  return sum;
}

std::vector<WString> QueryAntiVirusProducts() {
  std::vector<WString> names;
  const auto objects = platform::WmiExecQuery(u"ROOT\\SecurityCenter2", u"SELECT * FROM AntiVirusProduct");
  if (!objects) return names;
  for (const platform::WmiObject& object : *objects) {
    const auto name = platform::WmiGet(object, u"displayName");
    if (name && name->vt == platform::VT_BSTR && !name->bstr.empty()) names.push_back(name->bstr);
  }
  return names;
}

void UpdateSecuritySoftwareType() {
  const uint64_t type = SecuritySoftwareTypeOf(QueryAntiVirusProducts());
  (void)RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(ComponentKind::kBase), kValueName, type);
}

int32_t GetSecuritySoftwareType() {
  const int32_t cached = g_cached_type.load();
  if (cached != kNotRead) return cached;
  if (ContainsIgnoreCase(WStringView(GetExeFileName()), kScanningProgram)) StartScanOnce();
  const WString key = MultiInst::Instance().GetKeyPath(ComponentKind::kBase);
  if (!RegHasQword(key, kValueName)) return 0;
  const int32_t stored =
      static_cast<int32_t>(static_cast<uint32_t>(RegReadQword(HKEY_LOCAL_MACHINE, key, kValueName, 0)));
  g_cached_type.store(stored);
  return stored;
}

void SetSecurityScanTasks(base::TaskRunner* tasks) {
  ScanState& scan = Scan();
  std::lock_guard lock(scan.mutex);
  scan.tasks = tasks;
}

void ForgetSecuritySoftwareTypeForTesting() { g_cached_type.store(kNotRead); }

}  // namespace sysinfo
