/*
 * Turns the device-condition check's JSON list of results into the marked-up text of the
 * not-allowed card. There is one row for each failed dimension, giving its label, the requirement
 * and this machine's value inside a coloured tag. The machine's values come from
 * CurrentMachineFacts, whose disk text rests on GetSsdClass. The one-argument
 * FormatUnmetRequirements reads those values now; the two-argument form takes them as a parameter.
 */
#include "boot/unmet_requirements.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text_convert.h"
#include "base/windows_version.h"
#include "platform/json_input.h"
#include "sysinfo/disk_selector.h"
#include "sysinfo/machine_probes.h"

namespace boot {
namespace {

constexpr char16_t kCheckFailedText[] = u"环境检测未通过";
constexpr char16_t kRowSeparator[] = u"<n>";
constexpr char16_t kCurrentColour[] = u"#95614E";

// The disk text of each class of GetSsdClass.
constexpr const char16_t* kDiskTexts[] = {u"非固态硬盘", u"固态硬盘但可用空间<20GB", u"固态硬盘"};

// Tests the newest version first, so a machine matching several tests gets the highest name; a
// version that matches none gets the low-version text.
WString SystemName() {
  if (IsWindows11()) return u"Windows 11";
  if (IsWindows10OrLater()) return u"Windows 10";
  if (IsWindows81OrLater()) return u"Windows 8.1";
  if (IsWindows7()) return u"Windows 7";
  return u"系统版本过低";
}

struct Row {
  WString label;
  WString required;
  WString current;
};

// Text of a key: a string as it is; a number or a boolean as its JSON text
// (the check sends a memory requirement as the number 16); empty when
// missing. False for any other type.
bool TextOf(const nlohmann::json& element, const char* key, std::string* out) {
  // A missing key counts as success and leaves `out` untouched, so the caller's empty string
  // stands; an object or array value makes the caller skip the element.
  const auto it = element.find(key);
  if (it == element.end()) return true;
  if (it->is_string()) {
    *out = it->get<std::string>();
    return true;
  }
  if (it->is_number() || it->is_boolean()) {
    *out = it->dump();
    return true;
  }
  return false;
}

// `first`, then a blank and `second` when both are there.
WString JoinWithBlank(const WString& first, const WString& second) {
  if (first.empty()) return second;
  return first + u" " + second;
}

}  // namespace

MachineFacts CurrentMachineFacts() {
  MachineFacts facts;
  facts.system = SystemName();
  facts.architecture = Utf8ToWide(sysinfo::GetArchitectureName(true));
  facts.cores = Utf8ToWide(std::to_string(sysinfo::GetPhysicalCoreCount())) + u"核";
  facts.memory = Utf8ToWide(std::to_string(sysinfo::GetPhysicalMemoryGB())) + u"GB";
  // The class is clamped to 0..2, so the index stays within the three entries of kDiskTexts.
  facts.disk = kDiskTexts[std::clamp(GetSsdClass(), 0, 2)];
  return facts;
}

WString FormatUnmetRequirements(const std::string& detail) {
  return FormatUnmetRequirements(detail, CurrentMachineFacts());
}

WString FormatUnmetRequirements(const std::string& detail, const MachineFacts& facts) {
  const nlohmann::json parsed = platform::ParseJsonOrDiscarded(detail);
  // Text that is not JSON, or JSON that is not an array, yields only the generic failed-check
  // text.
  if (parsed.is_discarded() || !parsed.is_array()) return kCheckFailedText;

  std::vector<Row> rows;
  bool system_failed = false;
  bool architecture_failed = false;
  WString required_system;
  WString required_architecture;
  for (const nlohmann::json& element : parsed) {
    if (!element.is_object()) continue;
    const auto passed = element.find("passed");
    // Only an explicit false "passed" makes a row: a non-boolean value, true, or a missing key
    // each skip the element.
    if (passed != element.end() && !passed->is_boolean()) continue;
    if (passed == element.end() || passed->get<bool>()) continue;
    std::string dimension;
    std::string required_utf8;
    if (!TextOf(element, "dimension", &dimension) || !TextOf(element, "required_val", &required_utf8)) continue;
    const WString required = Utf8ToWide(required_utf8);
    // System version and architecture are held back instead of getting rows here, so both can
    // share one system row that goes first; a repeated dimension keeps its last requirement.
    if (dimension == "system_version") {
      system_failed = true;
      required_system = required;
    } else if (dimension == "architecture") {
      architecture_failed = true;
      required_architecture = required;
    } else if (dimension == "cpu_core") {
      // Example: {"dimension":"cpu_core","passed":false,"required_val":4} gives the required text
      // "≥4 CPU" against this machine's core count, such as "8核". Unknown dimensions add no row.
      rows.push_back({u"处理器", u"≥" + required + u" CPU", facts.cores});
    } else if (dimension == "memory") {
      // A numeric requirement such as 16 shows as "≥16" with no unit, while the current value
      // carries "GB".
      rows.push_back({u"内存", u"≥" + required, facts.memory});
    } else if (dimension == "disk_type") {
      rows.push_back({u"硬盘", required, facts.disk});
    }
  }
  if (system_failed || architecture_failed) {
    Row system{u"系统", WString(), WString()};
    if (system_failed) {
      system.required = required_system;
      system.current = facts.system;
    }
    if (architecture_failed) {
      // Example: required "Windows 10" and "x64" give "Windows 10 x64架构"; when only the
      // architecture failed, JoinWithBlank drops the empty system part.
      system.required = JoinWithBlank(system.required, required_architecture + u"架构");
      system.current = JoinWithBlank(system.current, facts.architecture);
    }
    rows.insert(rows.begin(), std::move(system));
  }

  WString text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows are joined by the card's <n> marker; when no row failed, the text is empty rather than
    // the failed-check text.
    if (i != 0) text += kRowSeparator;
    text += rows[i].label + u"：" + rows[i].required + u"  <c " + kCurrentColour + u">本机 " + rows[i].current +
            u"</c>";
  }
  return text;
}

int SsdClassOf(const sysinfo::SsdDrives& drives) {
  // No SSD letters gives class 0; otherwise roomy SSDs give 2 and others 1, following the order of
  // kDiskTexts.
  if (drives.letters.empty()) return 0;
  return drives.roomy ? 2 : 1;
}

int GetSsdClass() { return SsdClassOf(sysinfo::FindSsdDrives()); }

}  // namespace boot
