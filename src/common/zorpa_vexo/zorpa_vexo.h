#pragma once
// The device identity as the product's programs share it: the analytics
// device id and the id of the device-identity library (zorpa_dll.h), which
// the partner channel scheme withholds.
//
// Every function may be called from any thread and never fails: a missing
// or refusing library gives an empty id, and the next query tries again.
#include <string>

namespace zorpa_vexo {

// Initialises the library once: first from the program's folder with the
// device id as configuration and flag 1, then, if that failed, with no
// configuration and flag 0. True once it succeeded; until then every call
// makes both attempts again.
[[nodiscard]] bool InitZorpa();

// The library's id, or "" while it cannot be had. A non-empty id is kept
// and returned from then on; an empty answer is asked for again next time.
[[nodiscard]] std::string QueryZorpaId();

class ZorpaVexo {
 public:
  // Whether the process belongs to the partner channel scheme (the
  // process-wide channel's type is not 1); computed once. The first call
  // writes one line to the main log.
  [[nodiscard]] static bool isVexo();
  // The library's id unless isVexo; "" otherwise.
  [[nodiscard]] static std::string GetZorpaId();
  // The analytics device id, whatever the channel scheme.
  [[nodiscard]] static std::string GetGuid();
};

}  // namespace zorpa_vexo
