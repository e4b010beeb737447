/*
 * Writes and reads the install-state record and its two nested records. Writers put the required
 * keys first, then each optional member through PutOptional only when it holds a value. Readers
 * take required keys through GetStrict, which throws on a missing key or a value of another kind.
 * Optional scalars go through GetStrictOptional, while nested records and the string list go
 * through GetOptional, whose get<> runs the nested reader or the library's list conversion. Both
 * optional paths pass through TakeOptional, which turns a JSON error into an absent member and a
 * log line.
 */
#include "common/data/installer_app_install_state.h"

#include <type_traits>

#include "base/logger.h"

namespace {

template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// A member of an optional key whose value cannot be taken (another type, a
// malformed object) is left absent and logged, as if the key were missing.
template <typename T, typename Get>
void TakeOptional(const nlohmann::json& j, const char* key, std::optional<T>& value, Get get) {
  // A value that is not an object leaves every member untouched, so a non-object
  // "applet_report_info" reads as a present record with all members absent.
  if (!j.is_object()) return;
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    value = get();
  } catch (const nlohmann::json::exception& e) {
    // Resets rather than keeping the default, so "gameType":"7" leaves gameType empty, not 0.
    value.reset();
    LogFormat("\"{}\" taken as absent: {}")(key, e.what());
  }
}

template <typename T>
void GetOptional(const nlohmann::json& j, const char* key, std::optional<T>& value) {
  // The nested reader may throw for its own keys, and then the whole nested member reads as
  // absent, e.g. a progress_info without "total_length".
  TakeOptional(j, key, value, [&] { return j.at(key).template get<T>(); });
}

// nlohmann converts between every number kind and bool on get<>; a record
// field of one kind must not be filled from another.
template <typename T>
T GetStrict(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  bool ok = false;
  if constexpr (std::is_same_v<T, bool>) {
    ok = v.is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    ok = v.is_string();
  } else if constexpr (std::is_floating_point_v<T>) {
    // Any number passes, integral or not, so "percent":50 reads as 50.0.
    ok = v.is_number();
  } else if constexpr (std::is_unsigned_v<T>) {
    // The library stores parsed non-negative integers as unsigned, but a value built in code from
    // a signed int is signed, so a signed value counts when it is at least 0; -3 is refused.
    ok = v.is_number_unsigned() || (v.is_number_integer() && v.template get<std::int64_t>() >= 0);
  } else {
    // Signed and unsigned integers pass but fractions do not: 3.5 is refused.
    ok = v.is_number_integer();
  }
  if (!ok) {
    // Error 302 with the value attached; every numeric T is named just "number".
    throw nlohmann::json::type_error::create(302, std::string("type of \"") + key + "\" must be " +
                                                      (std::is_same_v<T, bool> ? "boolean"
                                                       : std::is_same_v<T, std::string> ? "string"
                                                                                         : "number"),
                                             &v);
  }
  return v.template get<T>();
}

template <typename T>
void GetStrictOptional(const nlohmann::json& j, const char* key, std::optional<T>& value) {
  TakeOptional(j, key, value, [&] { return GetStrict<T>(j, key); });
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

void from_json(const nlohmann::json& j, ProgressInfo& p) {
  // Here percent is a number, while the state's own percent is a string: "percent":"50" fails this
  // reader but fits the state.
  p.percent = GetStrict<float>(j, "percent");
  p.completed_length = GetStrict<std::uint64_t>(j, "completed_length");
  p.total_length = GetStrict<std::uint64_t>(j, "total_length");
  p.download_speed = GetStrict<std::uint64_t>(j, "download_speed");
}

void from_json(const nlohmann::json& j, AppletReportInfo& a) {
  GetStrictOptional(j, "from_source", a.from_source);
  GetStrictOptional(j, "vqgamead_id", a.vqgamead_id);
  GetStrictOptional(j, "vqgamead_pos_id", a.vqgamead_pos_id);
  GetStrictOptional(j, "vqgamead_scene_id", a.vqgamead_scene_id);
  GetStrictOptional(j, "vqgamead_card_id", a.vqgamead_card_id);
  GetStrictOptional(j, "is_vqgamead", a.is_vqgamead);
  GetStrictOptional(j, "appname", a.appname);
}

void from_json(const nlohmann::json& j, InstallerAppInstallState& s) {
  s.pkgname = GetStrict<std::string>(j, "pkgname");
  s.actualPkgname = GetStrict<std::string>(j, "actualPkgname");
  s.percent = GetStrict<std::string>(j, "percent");
  s.status = GetStrict<std::string>(j, "status");
  s.completedLength = GetStrict<std::string>(j, "completedLength");
  s.totalLength = GetStrict<std::string>(j, "totalLength");
  s.downloadSpeed = GetStrict<std::string>(j, "downloadSpeed");
  // A missing required key throws before any optional one is read, leaving s partly filled.
  s.engineProgress = GetStrict<bool>(j, "engineProgress");
  GetStrictOptional(j, "engine_name", s.engine_name);
  // gameType and installing_market start with a value (0 and false), so when their keys are absent
  // they keep it and to_json writes them back out.
  GetStrictOptional(j, "gameType", s.gameType);
  GetStrictOptional(j, "installing_market", s.installing_market);
  GetStrictOptional(j, "last_modify_utc_ms", s.last_modify_utc_ms);
  GetStrictOptional(j, "source", s.source);
  GetStrictOptional(j, "code", s.code);
  GetStrictOptional(j, "new_code", s.new_code);
  GetStrictOptional(j, "notify_source", s.notify_source);
  GetStrictOptional(j, "recommend_id", s.recommend_id);
  // Nested records and the list use GetOptional, which leaves strictness to the nested reader;
  // each element of listening_source must be a string, or the whole list is absent.
  GetOptional(j, "progress_info", s.progress_info);
  GetStrictOptional(j, "first_launch", s.first_launch);
  GetOptional(j, "applet_report_info", s.applet_report_info);
  GetStrictOptional(j, "from_source", s.from_source);
  GetOptional(j, "listening_source", s.listening_source);
  GetStrictOptional(j, "engine_type", s.engine_type);
  GetStrictOptional(j, "engineLength", s.engineLength);
  GetStrictOptional(j, "apkLength", s.apkLength);
  GetStrictOptional(j, "local_file_path", s.local_file_path);
  GetStrictOptional(j, "local_file_md5", s.local_file_md5);
  GetStrictOptional(j, "install_utc_ms", s.install_utc_ms);
}
