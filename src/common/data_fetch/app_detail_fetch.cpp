/*
 * Looks up an app's detail by package name in three layers: the in-process map, a POST to the
 * backend, and the copy in Configs.db. A good answer is written to Configs.db and the map, and an
 * unusable one falls back to the stored copy. The map's mutex is taken only inside CachedDetail,
 * CacheDetail and the test reset.
 */
#include "common/data_fetch/app_detail_fetch.h"

#include <exception>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/env_info.h"
#include "base/multi_inst.h"
#include "common/config_table/config_table.h"
#include "platform/json_input.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"

namespace data {
namespace {

// Created empty before the entry point runs, destroyed at exit.
struct AppDetailCache {
  std::mutex mutex;
  std::unordered_map<std::string, AppDetail> entries;
};
AppDetailCache g_app_detail_cache;

std::optional<AppDetail> CachedDetail(const std::string& package_name) {
  std::lock_guard lock(g_app_detail_cache.mutex);
  const auto it = g_app_detail_cache.entries.find(package_name);
  if (it == g_app_detail_cache.entries.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing of the map once the lock is released.
  return it->second;
}

void CacheDetail(const std::string& package_name, const AppDetail& detail) {
  std::lock_guard lock(g_app_detail_cache.mutex);
  g_app_detail_cache.entries.insert_or_assign(package_name, detail);
}

std::string AppDetailUrl() {
  const bool debug = MultiInst::Instance().IsApiDebugMode();
  return web_client::ChooseBackendUrl(web_client::TestHost::kFirst, debug) +
         (debug ? kAppDetailTestHostPath : kAppDetailPath);
}

// The member of data.apps named exactly like the package; missing members
// read as null, which is no detail.
std::optional<AppDetail> ReadAnswer(const std::string& body, const std::string& package_name) {
  try {
    nlohmann::json answer = platform::ParseJson(body);
    // operator[] inserts null for a missing member, and get on null throws, which is caught here;
    // a "data" that is not an object throws as well.
    return answer["data"]["apps"][package_name].get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AppDetail> ReadStoredCopy(config_table::ConfigTable& table, const std::string& package_name) {
  const std::optional<ConfigRecord> row = table.Get(AppDetailCacheKey(package_name));
  if (!row) return std::nullopt;
  try {
    return platform::ParseJson(row->value).get<AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void StoreCopy(config_table::ConfigTable& table, const std::string& package_name, const AppDetail& detail) {
  try {
    ConfigRecord row;
    row.key = AppDetailCacheKey(package_name);
    // The stored copy is the answer's JSON text, kept in value with encrypt false. dump() throws
    // on text that is not UTF-8, and the catch below takes that in.
    row.value = nlohmann::json(detail).dump();
    // The copy only saves a later run from an unusable answer; a failed
    // write leaves the fetched detail as good as it was.
    (void)table.Set(row);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string AppDetailCacheKey(const std::string& package_name) {
  // "com.x" gives "kivoral.com.x.fetcher.cache.app_detail".
  return "kivoral." + package_name + ".fetcher.cache.app_detail";
}

std::string MakeAppDetailRequestBody(const std::string& package_name) {
  return nlohmann::json{{"pkg_name", package_name}, {"env_info", base::GetEnvInfo()}}.dump();
}

std::optional<AppDetail> GetAppDetail(const std::string& package_name) {
  if (package_name.empty()) return std::nullopt;
  if (auto cached = CachedDetail(package_name)) return cached;

  std::string body;
  try {
    body = MakeAppDetailRequestBody(package_name);
  } catch (const std::exception&) {
    // A name or environment text that is not UTF-8 cannot be sent.
    return std::nullopt;
  }
  const HttpResult result = web_client::curl::PostWithGuid(AppDetailUrl(), body);
  if (result.http_code >= 400 || result.error_code != 0 || result.body.empty()) return std::nullopt;

  const std::optional<AppDetail> fetched = ReadAnswer(result.body, package_name);
  // The table is opened on each call, and only after a completed exchange, so a failed request
  // never touches the database.
  config_table::ConfigTable table(GetConfigsDbPath());
  // The stored copy is not put in the map, so the next call asks the backend again.
  if (!fetched) return ReadStoredCopy(table, package_name);
  StoreCopy(table, package_name, *fetched);
  CacheDetail(package_name, *fetched);
  return fetched;
}

void ForgetAppDetailsForTesting() {
  std::lock_guard lock(g_app_detail_cache.mutex);
  // A request already in flight can still insert its answer after the clear.
  g_app_detail_cache.entries.clear();
}

}  // namespace data
