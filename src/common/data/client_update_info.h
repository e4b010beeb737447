#pragma once
// The component list the backend gives for a channel, and its JSON form.
// The fetched list and the OEM-cached list share keys and reading rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace data {

// One downloadable component of the list.
struct Component {
  std::uint64_t size = 0;   // download size as the backend states it
  std::int32_t type = 0;    // ComponentType
  std::string name;         // also the stem of the archive's file name
  std::string url;
  std::string md5;
  std::string version;

  bool operator==(const Component&) const = default;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;  // absent when the backend gives none
  std::vector<Component> components;  // in the backend's order

  bool operator==(const ClientUpdateInfo&) const = default;
};

// A component name becomes a file and folder name: letters, digits, '.',
// '_' and '-' only, not empty, not "." or "..".
[[nodiscard]] bool IsSafeComponentName(const std::string& name);

// Readers throw the JSON library's error on a missing key or a value of the
// wrong type; keys they do not know are ignored. A component whose name
// IsSafeComponentName rejects makes the reader throw as well (naming it), so
// that a list with one is treated as a list the installer cannot use.
void from_json(const nlohmann::json& j, Component& c);
void to_json(nlohmann::json& j, const Component& c);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data
