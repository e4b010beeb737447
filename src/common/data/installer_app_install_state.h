#pragma once
// The app store's status record of one package's download and install, as
// the store and the install-state table keep it. Members carry the names of
// their JSON keys; optional members are written only when they hold a value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ProgressInfo {
  float percent = 0;
  std::uint64_t completed_length = 0;
  std::uint64_t total_length = 0;
  std::uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> vqgamead_id;
  std::optional<std::string> vqgamead_pos_id;
  std::optional<std::string> vqgamead_scene_id;
  std::optional<std::string> vqgamead_card_id;
  std::optional<std::int32_t> is_vqgamead;
  std::optional<std::string> appname;
};

struct InstallerAppInstallState {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<std::int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<std::uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> new_code;
  std::optional<std::int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
  std::optional<std::vector<std::string>> listening_source;
  std::optional<std::int32_t> engine_type;
  std::optional<std::string> engineLength;
  std::optional<std::string> apkLength;
  std::optional<std::string> local_file_path;
  std::optional<std::string> local_file_md5;
  std::optional<std::uint64_t> install_utc_ms;
};

void to_json(nlohmann::json& j, const ProgressInfo& p);
void to_json(nlohmann::json& j, const AppletReportInfo& a);
void to_json(nlohmann::json& j, const InstallerAppInstallState& s);

// Required keys must be present with their type, else the JSON library's
// error is thrown; optional keys are taken only when present and not null.
// An optional key whose value cannot be taken (another type, a malformed
// object) is logged and left absent, as if it were missing. Members of keys
// that are absent keep their defaults.
void from_json(const nlohmann::json& j, ProgressInfo& p);
void from_json(const nlohmann::json& j, AppletReportInfo& a);
void from_json(const nlohmann::json& j, InstallerAppInstallState& s);
