/*
 * Keeps, per process, a one-time update of a registry bit mask that records which known
 * distribution sources installed the product. Record runs AddSourceBit through the KeptValue, so
 * only the first call of the process reaches the registry. AddSourceBit reads the machine-wide
 * value, ORs in the source's bit and writes it back only when that bit was missing.
 */
#include "tool/oem_counter.h"

#include "base/multi_inst.h"
#include "base/registry.h"

namespace tool {
namespace {

constexpr char16_t kOemCounterValue[] = u"OemCounter";

}  // namespace

OemCounterRecorder& OemCounterRecorder::Instance() {
  static OemCounterRecorder instance;
  return instance;
}

// Source key | bit
OemCounterRecorder::OemCounterRecorder()
    : sources_{{"qiv", 1}, {"ulk", 2}, {"fenwy", 4}, {"tamblo", 8}} {}

void OemCounterRecorder::Record(const std::string& source) {
  (void)recorded_.Get([&] {
    AddSourceBit(source);
    return true;
  });
}

void OemCounterRecorder::ResetForTesting() { recorded_.ForgetForTesting(); }

void OemCounterRecorder::AddSourceBit(const std::string& source) const {
  const auto it = sources_.find(source);
  // A source not in the table, including a case variant such as "QIV", writes nothing.
  if (it == sources_.end()) return;
  const WString key = MultiInst::Instance().GetKeyPath(ComponentKind::kBase);
  const std::uint64_t value = RegReadQword(HKEY_LOCAL_MACHINE, key, kOemCounterValue, 0);
  // For example, stored 5 with source "fenwy" (4) gives 5 | 4 == 5, so nothing is written; "ulk"
  // (2) writes 7.
  if ((value | it->second) == value) return;
  (void)RegWriteQword(HKEY_LOCAL_MACHINE, key, kOemCounterValue, value | it->second);
}

}  // namespace tool
