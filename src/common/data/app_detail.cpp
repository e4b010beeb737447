/*
 * Converts AppDetail to and from JSON. Required keys are read through at() and always written, and
 * optional ones pass through the two helpers below, so an optional key that was null on reading is
 * missing on writing.
 */
#include "common/data/app_detail.h"

#include "platform/json_input.h"

namespace {

void ReadOptionalString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  // A present value that is not a string makes get throw, which fails the whole read.
  if (const auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
}

void WriteOptionalString(nlohmann::json& j, const char* key, const std::optional<std::string>& value) {
  // An empty member writes no key, never null.
  if (value) j[key] = *value;
}

}  // namespace

void from_json(const nlohmann::json& j, AppDetail& detail) {
  j.at("pkg_name").get_to(detail.pkg_name);
  j.at("app_name").get_to(detail.app_name);
  j.at("icon").get_to(detail.icon);
  j.at("downloader_icon").get_to(detail.downloader_icon);
  detail.game_type = platform::JsonIntegerTruncated<std::int32_t>(j.at("game_type"));
  ReadOptionalString(j, "developer", detail.developer);
  ReadOptionalString(j, "size", detail.size);
  ReadOptionalString(j, "editor_intro", detail.editor_intro);
}

void to_json(nlohmann::json& j, const AppDetail& detail) {
  j = nlohmann::json{{"pkg_name", detail.pkg_name},
                     {"app_name", detail.app_name},
                     {"icon", detail.icon},
                     {"downloader_icon", detail.downloader_icon},
                     {"game_type", detail.game_type}};
  WriteOptionalString(j, "developer", detail.developer);
  WriteOptionalString(j, "size", detail.size);
  WriteOptionalString(j, "editor_intro", detail.editor_intro);
}
