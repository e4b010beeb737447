#include "common/data/client_update_info.h"

#include <cmath>
#include <limits>

namespace data {
namespace {

// Any JSON number is accepted; a floating value is truncated. Floating
// values outside the target's range are clamped instead of being cast, which
// would be undefined.
template <typename Int>
Int NumberAs(const nlohmann::json& j) {
  if (!j.is_number()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + j.type_name(), &j);
  }
  if (j.is_number_float()) {
    const double d = std::trunc(j.get<double>());
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<Int>::min())) {
      return std::numeric_limits<Int>::min();
    }
    if (d >= static_cast<double>(std::numeric_limits<Int>::max())) {
      return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(d);
  }
  if (j.is_number_unsigned()) return static_cast<Int>(j.get<std::uint64_t>());
  return static_cast<Int>(j.get<std::int64_t>());
}

}  // namespace

void from_json(const nlohmann::json& j, Component& c) {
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
  info.exp_id.reset();
  if (auto it = j.find("exp_id"); it != j.end() && !it->is_null()) {
    info.exp_id = it->get<std::string>();
  }
  j.at("components").get_to(info.components);
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  j["components"] = info.components;
}

}  // namespace data
