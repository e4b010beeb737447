/*
 * Looks up app-store details for package names with one POST to the backend's app-detail path, and
 * turns the answer's data.apps object into a map of AppInfo keyed by name. The JSON hooks map each
 * AppInfo field to the key of the same name. FetchAppInfo narrows the map to one name, and
 * RequestAppInfo writes that entry back out as JSON text. Any transport, status or parse failure
 * comes back as an empty optional.
 */
#include "tool/app_info.h"

#include <iostream>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "web_client/curl_client.h"
#include "web_client/endpoints.h"
#include "platform/json_input.h"

namespace {

constexpr char kAppDetailPath[] = "/v3/vavid_get_app_detail";

}  // namespace

void from_json(const nlohmann::json& j, AppInfo& a) {
  // at() throws when a key is missing, so one absent required key fails the whole conversion.
  j.at("pkg_name").get_to(a.pkg_name);
  j.at("app_name").get_to(a.app_name);
  j.at("icon").get_to(a.icon);
  j.at("developer").get_to(a.developer);
  j.at("size").get_to(a.size);
  j.at("app_id").get_to(a.app_id);
  // An absent or null status leaves the field as it was, which is 2 for a freshly built AppInfo.
  if (const auto it = j.find("status"); it != j.end() && !it->is_null()) a.status = platform::JsonInteger<int32_t>(*it);
  a.check_level = platform::JsonInteger<int32_t>(j.at("check_level"));
  a.game_type = platform::JsonInteger<int32_t>(j.at("game_type"));
  j.at("has_vq_app").get_to(a.has_vq_app);
  j.at("downloader_icon").get_to(a.downloader_icon);
  j.at("editor_intro").get_to(a.editor_intro);
  j.at("snapshots").get_to(a.snapshots);
  j.at("rating_info").get_to(a.rating_info);
  j.at("download_num").get_to(a.download_num);
  j.at("tag_id").get_to(a.tag_id);
  j.at("tag_name").get_to(a.tag_name);
  j.at("game_tag_id").get_to(a.game_tag_id);
  j.at("game_tag_name").get_to(a.game_tag_name);
  a.parent_cate_id = platform::JsonInteger<int32_t>(j.at("parent_cate_id"));
  a.cate_id_new = platform::JsonInteger<int32_t>(j.at("cate_id_new"));
  j.at("cate_name_new").get_to(a.cate_name_new);
  j.at("engine_name").get_to(a.engine_name);
  j.at("ext_info").get_to(a.ext_info);
  j.at("pc_game_info").get_to(a.pc_game_info);
  j.at("exe_ext_info").get_to(a.exe_ext_info);
  j.at("exe_method_version_name").get_to(a.exe_method_version_name);
}

void to_json(nlohmann::json& j, const AppInfo& a) {
  j = nlohmann::json{{"pkg_name", a.pkg_name},
                     {"app_name", a.app_name},
                     {"icon", a.icon},
                     {"developer", a.developer},
                     {"size", a.size},
                     {"app_id", a.app_id},
                     {"check_level", a.check_level},
                     {"game_type", a.game_type},
                     {"has_vq_app", a.has_vq_app},
                     {"downloader_icon", a.downloader_icon},
                     {"editor_intro", a.editor_intro},
                     {"snapshots", a.snapshots},
                     {"rating_info", a.rating_info},
                     {"download_num", a.download_num},
                     {"tag_id", a.tag_id},
                     {"tag_name", a.tag_name},
                     {"game_tag_id", a.game_tag_id},
                     {"game_tag_name", a.game_tag_name},
                     {"parent_cate_id", a.parent_cate_id},
                     {"cate_id_new", a.cate_id_new},
                     {"cate_name_new", a.cate_name_new},
                     {"engine_name", a.engine_name},
                     {"ext_info", a.ext_info},
                     {"pc_game_info", a.pc_game_info},
                     {"exe_ext_info", a.exe_ext_info},
                     {"exe_method_version_name", a.exe_method_version_name}};
  // Status is written only when set, so an empty one round-trips as an absent key.
  if (a.status) j["status"] = *a.status;
}

void to_json(nlohmann::json& j, const AppInfoRequest& r) {
  j = nlohmann::json{{"pkg_name", r.pkg_name}, {"env_info", r.env_info}};
}

std::optional<std::map<std::string, AppInfo>> FetchAppInfoMap(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  web_client::curl::CurlClient client;
  try {
    // Serialising the names and the environment record can throw, for example on text that is not
    // UTF-8; that ends the request with no result.
    client.body = nlohmann::json(AppInfoRequest{names, base::GetEnvInfo()}).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The host depends on the API debug switch, and the app-detail path is appended to it.
  const std::string host =
      web_client::ChooseBackendUrl(web_client::TestHost::kSecond, MultiInst::Instance().IsApiDebugMode());
  client.url = host + kAppDetailPath;
  client.total_timeout_ms = kAppInfoTimeoutMs;
  const HttpResult result = client.Post();
  // The standard-output trace of every answer, for whoever started the
  // installer from a console; failures below are not logged.
  std::cout << result.body << ' ' << client.url << ' ' << client.body << '\n' << std::flush;
  if (result.http_code >= 400 || result.error_code != 0 || result.body.empty()) return std::nullopt;
  try {
    const nlohmann::json answer = platform::ParseJson(result.body);
    // value() throws when the answer is not an object, and a missing "data" key yields null. get
    // on a null "apps" throws, so an answer without data.apps ends as nothing rather than as an
    // empty map.
    const nlohmann::json data = answer.value("data", nlohmann::json());
    const nlohmann::json apps = data.is_object() ? data.value("apps", nlohmann::json()) : nlohmann::json();
    return apps.get<std::map<std::string, AppInfo>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<AppInfo> FetchAppInfo(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto apps = FetchAppInfoMap({name});
  if (!apps) return std::nullopt;
  const auto it = apps->find(name);
  // An answer that omits the name, or an empty apps object, also gives nothing.
  if (it == apps->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RequestAppInfo(const std::string& name) {
  const auto info = FetchAppInfo(name);
  if (!info) return std::nullopt;
  try {
    // Serialising again can throw on strings that are not UTF-8.
    std::string text = nlohmann::json(*info).dump();
    LogFormat("app_info:{}")(text);
    return text;
  } catch (const nlohmann::json::exception& e) {
    LogFormat("json serialize fail, {}")(e.what());
    return std::nullopt;
  }
}
