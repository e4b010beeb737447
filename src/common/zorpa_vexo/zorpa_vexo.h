#pragma once
// The device identity as the product's programs share it: the analytics
// device id and the id of the device-identity library.
//
// For now the identity comes from the analytics client alone: GetGuid is
// VireloClient's device id and the device-identity library is not part of
// the program, so GetZorpaId is empty. Both are static, never fail and may be
// called from any thread.
#include <string>

namespace zorpa_vexo {

class ZorpaVexo {
 public:
  // The analytics device id, whatever the channel scheme.
  [[nodiscard]] static std::string GetGuid();
  // The device-identity library's id; empty while that library is absent.
  [[nodiscard]] static std::string GetZorpaId();
};

}  // namespace zorpa_vexo
