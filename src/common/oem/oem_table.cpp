/*
 * Stores a component list per channel as JSON text in a ConfigTable on OTable.db, under a key
 * built from the channel id. Reading parses the text back and treats any failure as no record.
 */
#include "common/oem/oem_table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/pure_c++/sqlite/core/db_path.h"
#include "platform/json_input.h"

namespace {

// For channel 42 the key is "oem.channel.client_update_info.42".
std::string ChannelKey(std::uint64_t channel_id) {
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

}  // namespace

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text) {
  try {
    return platform::ParseJson(text).get<data::ClientUpdateInfo>();
  } catch (...) {
    return std::nullopt;
  }
}

namespace oem {

OemTable::OemTable() : ConfigTable(GetDbFilePath(u"OTable.db")) {}

std::optional<data::ClientUpdateInfo> OemTable::Get(std::uint64_t channel_id) {
  auto record = ConfigTable::Get(ChannelKey(channel_id));
  if (!record) return std::nullopt;
  return ParseClientUpdateInfo(record->value);
}

void OemTable::Set(std::uint64_t channel_id, const data::ClientUpdateInfo& info) {
  // Serialising here means a text that is not valid UTF-8 throws before the table is touched.
  const nlohmann::json value = info;
  ConfigTable::Set(ConfigRecord{ChannelKey(channel_id), value.dump(), false, std::string()});
}

void OemTable::Delete(std::uint64_t channel_id) { ConfigTable::Delete(ChannelKey(channel_id)); }

}  // namespace oem
