#pragma once
// The app-store information of apps, asked of the backend's app-detail
// endpoint with one signed request of at most kAppInfoTimeoutMs. No retry,
// no cache, no event. Runs on the calling thread; calls share nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env_info.h"

inline constexpr uint32_t kAppInfoTimeoutMs = 2000;

struct AppInfo {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string developer;
  std::string size;
  std::string app_id;
  std::optional<int32_t> status = 2;
  int32_t check_level = 0;
  int32_t game_type = 0;
  bool has_vq_app = false;
  std::string downloader_icon;
  std::string editor_intro;
  std::vector<std::string> snapshots;
  std::string rating_info;
  std::string download_num;
  std::string tag_id;
  std::string tag_name;
  std::string game_tag_id;
  std::string game_tag_name;
  int32_t parent_cate_id = -1;
  int32_t cate_id_new = -1;
  std::string cate_name_new;
  std::string engine_name;
  std::string ext_info;  // JSON text of its own
  std::string pc_game_info;
  std::string exe_ext_info;
  std::string exe_method_version_name;
};

// Every key but "status" is required; throws nlohmann::json errors.
void from_json(const nlohmann::json& j, AppInfo& info);
void to_json(nlohmann::json& j, const AppInfo& info);

struct AppInfoRequest {
  std::vector<std::string> pkg_name;
  nlohmann::json env_info;  // the environment record's object
};
void to_json(nlohmann::json& j, const AppInfoRequest& request);

// The apps of one request by name; nothing when the list is empty or the
// request or its answer fails in any way.
std::optional<std::map<std::string, AppInfo>> FetchAppInfoMap(const std::vector<std::string>& names);
// The entry of exactly `name`; nothing for an empty name.
std::optional<AppInfo> FetchAppInfo(const std::string& name);
// FetchAppInfo as compact JSON text (logged as "app_info:{}").
std::optional<std::string> RequestAppInfo(const std::string& name);
