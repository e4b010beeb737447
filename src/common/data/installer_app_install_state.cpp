#include "common/data/installer_app_install_state.h"

namespace {

template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

void to_json(nlohmann::json& j, const ProgressInfo& p) {
  j = nlohmann::json{{"percent", p.percent},
                     {"completed_length", p.completed_length},
                     {"total_length", p.total_length},
                     {"download_speed", p.download_speed}};
}

void to_json(nlohmann::json& j, const AppletReportInfo& a) {
  j = nlohmann::json::object();
  PutOptional(j, "from_source", a.from_source);
  PutOptional(j, "vqgamead_id", a.vqgamead_id);
  PutOptional(j, "vqgamead_pos_id", a.vqgamead_pos_id);
  PutOptional(j, "vqgamead_scene_id", a.vqgamead_scene_id);
  PutOptional(j, "vqgamead_card_id", a.vqgamead_card_id);
  PutOptional(j, "is_vqgamead", a.is_vqgamead);
  PutOptional(j, "appname", a.appname);
}

void to_json(nlohmann::json& j, const InstallerAppInstallState& s) {
  j = nlohmann::json{{"pkgname", s.pkgname},
                     {"actualPkgname", s.actualPkgname},
                     {"percent", s.percent},
                     {"status", s.status},
                     {"completedLength", s.completedLength},
                     {"totalLength", s.totalLength},
                     {"downloadSpeed", s.downloadSpeed},
                     {"engineProgress", s.engineProgress}};
  PutOptional(j, "engine_name", s.engine_name);
  PutOptional(j, "gameType", s.gameType);
  PutOptional(j, "installing_market", s.installing_market);
  PutOptional(j, "last_modify_utc_ms", s.last_modify_utc_ms);
  PutOptional(j, "source", s.source);
  PutOptional(j, "code", s.code);
  PutOptional(j, "new_code", s.new_code);
  PutOptional(j, "notify_source", s.notify_source);
  PutOptional(j, "recommend_id", s.recommend_id);
  PutOptional(j, "progress_info", s.progress_info);
  PutOptional(j, "first_launch", s.first_launch);
  PutOptional(j, "applet_report_info", s.applet_report_info);
  PutOptional(j, "from_source", s.from_source);
  PutOptional(j, "listening_source", s.listening_source);
  PutOptional(j, "engine_type", s.engine_type);
  PutOptional(j, "engineLength", s.engineLength);
  PutOptional(j, "apkLength", s.apkLength);
  PutOptional(j, "local_file_path", s.local_file_path);
  PutOptional(j, "local_file_md5", s.local_file_md5);
  PutOptional(j, "install_utc_ms", s.install_utc_ms);
}
