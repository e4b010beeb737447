#pragma once
// The machine's record of the distribution sources the product was
// installed through: one bit per known source in the REG_QWORD "OemCounter"
// under HKEY_LOCAL_MACHINE and the product's base key. Bits are only ever
// added.
//
// One instance per process (Instance). Record may be called from any
// thread; only the first call in the process counts, whatever its source.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace tool {

class OemCounterRecorder {
 public:
  static OemCounterRecorder& Instance();
  OemCounterRecorder(const OemCounterRecorder&) = delete;
  OemCounterRecorder& operator=(const OemCounterRecorder&) = delete;

  // ORs the bit of `source` into "OemCounter" unless already there; an
  // unknown source and any call after the first change nothing. Nothing is
  // logged or reported; a failed write leaves the value as it was.
  void Record(const std::string& source);

 private:
  OemCounterRecorder();

  const std::map<std::string, std::uint64_t> sources_;
  std::atomic<bool> recorded_{false};
};

}  // namespace tool
