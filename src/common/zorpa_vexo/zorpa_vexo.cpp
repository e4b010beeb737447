#include "common/zorpa_vexo/zorpa_vexo.h"

#include "report/virelo_client.h"

namespace zorpa_vexo {

std::string ZorpaVexo::GetGuid() { return VireloClient::VireloDeviceId(); }

std::string ZorpaVexo::GetZorpaId() { return std::string(); }

}  // namespace zorpa_vexo
