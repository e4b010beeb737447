/*
 * Reads and writes the component list. ClientUpdateInfo's reader hands each element of
 * "components" to the Component reader, which checks the name last, so one unusable name fails the
 * whole list.
 */
#include "common/data/client_update_info.h"

#include "platform/json_input.h"

namespace data {
namespace {

// A JSON number that the field's type holds (a floating one without fraction
// counts); anything else is a wrong type and fails the whole list.
template <typename Int>
Int NumberAs(const nlohmann::json& j) {
  return platform::JsonInteger<Int>(j);
}

}  // namespace

void from_json(const nlohmann::json& j, Component& c) {
  // Fields are filled in this order, so a throw leaves the earlier ones set in c.
  c.size = NumberAs<std::uint64_t>(j.at("size"));
  c.type = NumberAs<std::int32_t>(j.at("type"));
  j.at("name").get_to(c.name);
  j.at("url").get_to(c.url);
  j.at("md5").get_to(c.md5);
  j.at("version").get_to(c.version);
  if (!IsSafeComponentName(c.name)) {
    throw nlohmann::json::other_error::create(501, "unusable component name: \"" + c.name + "\"", &j);
  }
}

bool IsSafeComponentName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Checks byte by byte, so any non-ASCII byte fails: "core-1.2_x" passes, and "a/b" stops at '/'.
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", c.type}, {"name", c.name},
                     {"url", c.url},   {"md5", c.md5},   {"version", c.version}};
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  j.at("version").get_to(info.version);
  // Cleared first, so an object read into twice does not keep an earlier list's exp_id.
  info.exp_id.reset();
  if (auto it = j.find("exp_id"); it != j.end() && !it->is_null()) {
    info.exp_id = it->get<std::string>();
  }
  j.at("components").get_to(info.components);
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  // Built key by key so that an empty exp_id is left out rather than written as null.
  j = nlohmann::json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  j["components"] = info.components;
}

}  // namespace data
