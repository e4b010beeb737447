#pragma once
// The machine's record of the distribution sources the product was
// installed through: one bit per known source in the REG_QWORD "OemCounter"
// under HKEY_LOCAL_MACHINE and the product's base key. Bits are only ever
// added.
//
// One instance per process (Instance). Record may be called from any
// thread; only the first call in the process counts, whatever its source
// (concurrent first callers wait until it is done).
#include <cstdint>
#include <map>
#include <string>

#include "base/kept_value.h"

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

  // Tests only: the next Record counts again, as the first of a new process.
  // Any thread.
  void ResetForTesting();

 private:
  OemCounterRecorder();
  void AddSourceBit(const std::string& source) const;

  const std::map<std::string, std::uint64_t> sources_;
  base::KeptValue<bool> recorded_;
};

}  // namespace tool
