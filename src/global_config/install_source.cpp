/*
 * Converts InstallSource to and from nlohmann::json through the from_json and to_json functions
 * that the library finds by argument lookup. Reading takes only keys that are present and not
 * null. A wrongly typed value throws type_error 302, and members read before it keep their new
 * values. Writing emits only the members that are set, so an absent key stays absent across a
 * round trip. Both directions cover the same list of keys, except that ctrl_code and the flag
 * members read booleans as numbers.
 */
#include "global_config/install_source.h"

#include <string>

#include "platform/json_input.h"

namespace {

using nlohmann::json;

// The message names both the expected kind and the actual type, for example "type must be string,
// but is number".
[[noreturn]] void ThrowType(const char* expected, const json& value) {
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// A JSON number that the member's type holds (a floating one without
// fraction counts); booleans, other kinds and numbers out of range refused.
template <typename T>
T ReadNumber(const json& value) {
  return platform::JsonInteger<T>(value);
}

// The 32-bit flags are plain numbers, so a boolean reads as 0 or 1.
uint32_t ReadFlag(const json& value) {
  // true reads as 1 and false as 0; anything else must be a number within the range of uint32_t.
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  return ReadNumber<uint32_t>(value);
}

std::string ReadString(const json& value) {
  if (!value.is_string()) ThrowType("string", value);
  return value.get<std::string>();
}

// A single non-string item throws, so the whole list is refused.
std::vector<std::string> ReadStringList(const json& value) {
  if (!value.is_array()) ThrowType("array", value);
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const json& item : value) list.push_back(ReadString(item));
  return list;
}

// Calls read(value) for a key that is present and not null.
template <typename T, typename Read>
void Take(const json& j, const char* key, std::optional<T>& member, Read read) {
  // The member is assigned only after read returns, so a throwing read leaves it as it was. null
  // is treated exactly like a missing key.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  member = read(*it);
}

template <typename T>
void Put(json& j, const char* key, const std::optional<T>& member) {
  // An unset member is left out rather than written as null.
  if (member) j[key] = *member;
}

}  // namespace

void from_json(const json& j, InstallSource& s) {
  // A non-object, null included, leaves every member untouched without throwing.
  if (!j.is_object()) return;
  // u64 is used for ids and en for int32 kinds. For example, "channel_id": -1 or 2.5 throws, while
  // 719.0 reads as 719.
  const auto u64 = [](const json& v) { return ReadNumber<uint64_t>(v); };
  const auto en = [](const json& v) { return ReadNumber<int32_t>(v); };
  Take(j, "channel_id", s.channel_id, u64);
  Take(j, "build_id", s.build_id, u64);
  Take(j, "source_trace", s.source_trace, ReadString);
  Take(j, "client_type", s.client_type, en);
  Take(j, "kivoral_main_version", s.kivoral_main_version, ReadString);
  Take(j, "ctrl_code", s.ctrl_code, ReadFlag);
  Take(j, "app_type", s.app_type, en);
  Take(j, "app_id", s.app_id, ReadString);
  Take(j, "display_name", s.display_name, ReadString);
  Take(j, "enable_ai_starter", s.enable_ai_starter, ReadFlag);
  Take(j, "auto_start_market", s.auto_start_market, ReadFlag);
  Take(j, "create_desktop_link", s.create_desktop_link, ReadFlag);
  Take(j, "create_start_menu_link", s.create_start_menu_link, ReadFlag);
  Take(j, "client_pseudo_protocol", s.client_pseudo_protocol, ReadString);
  Take(j, "carousel_image_url", s.carousel_image_url, ReadStringList);
  Take(j, "install_mode", s.install_mode, en);
  Take(j, "pullup_type", s.pullup_type, en);
  Take(j, "app_pullup_type", s.app_pullup_type, en);
  Take(j, "install_priority", s.install_priority, en);
  // report_info is copied as any JSON value, with no type check.
  Take(j, "report_info", s.report_info, [](const json& v) { return v; });
  Take(j, "recommend_id", s.recommend_id, ReadString);
  Take(j, "pkgname", s.pkgname, ReadString);
}

void to_json(json& j, const InstallSource& s) {
  // Any earlier content of j is discarded.
  j = json::object();
  Put(j, "channel_id", s.channel_id);
  Put(j, "build_id", s.build_id);
  Put(j, "source_trace", s.source_trace);
  Put(j, "client_type", s.client_type);
  Put(j, "kivoral_main_version", s.kivoral_main_version);
  Put(j, "ctrl_code", s.ctrl_code);
  Put(j, "app_type", s.app_type);
  Put(j, "app_id", s.app_id);
  Put(j, "display_name", s.display_name);
  Put(j, "enable_ai_starter", s.enable_ai_starter);
  Put(j, "auto_start_market", s.auto_start_market);
  Put(j, "create_desktop_link", s.create_desktop_link);
  Put(j, "create_start_menu_link", s.create_start_menu_link);
  Put(j, "client_pseudo_protocol", s.client_pseudo_protocol);
  Put(j, "carousel_image_url", s.carousel_image_url);
  Put(j, "install_mode", s.install_mode);
  Put(j, "pullup_type", s.pullup_type);
  Put(j, "app_pullup_type", s.app_pullup_type);
  Put(j, "install_priority", s.install_priority);
  Put(j, "report_info", s.report_info);
  Put(j, "recommend_id", s.recommend_id);
  Put(j, "pkgname", s.pkgname);
}
