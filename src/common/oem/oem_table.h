#pragma once
// Per distribution channel, the last component list the backend gave for it,
// so that an installation for an OEM channel can use it again without asking
// the backend. One row per channel in the "configs" table of "OTable.db";
// the value is the list's compact JSON text.
//
// Threading as for config_table::ConfigTable. A stored text that cannot be
// read back is a miss: the caller asks the backend and Set replaces the row.
#include <cstdint>
#include <optional>
#include <string>

#include "common/config_table/config_table.h"
#include "common/data/client_update_info.h"

// The stored text as a list; nothing when it does not parse or lacks a
// required key. Logs nothing.
std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text);

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" in the per-user data folder's "db" folder.
  OemTable();

  std::optional<data::ClientUpdateInfo> Get(std::uint64_t channel_id);
  // A failed write is only reported by the table. Throws the JSON library's
  // error when a text field is not valid UTF-8.
  void Set(std::uint64_t channel_id, const data::ClientUpdateInfo& info);
  void Delete(std::uint64_t channel_id);
};

}  // namespace oem
