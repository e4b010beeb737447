#pragma once
// The details of the app the installer window presents in the app-install
// mode, for one package name: from an in-process cache, else from the
// backend, else (only when the backend answered with something unusable)
// from the last good answer kept in Configs.db under
// "kivoral.{package}.fetcher.cache.app_detail".
//
// Owns the process-wide cache of fetched details, which lives until exit and
// only grows (but for a test's reset). Any thread may call GetAppDetail; the cache's mutex is held
// only to look up and to insert, never across the request or the store, so
// two threads asking for the same uncached package both ask the backend.
#include <optional>
#include <string>

#include "common/data/app_detail.h"

namespace data {

inline constexpr char kAppDetailPath[] = "/pc_qiv_client/vavid_get_app_detail";
// The test host serves the same request at another path.
inline constexpr char kAppDetailTestHostPath[] = "/pc_qiv/vavid_get_app_detail";

// The Configs.db key of the package's stored copy.
[[nodiscard]] std::string AppDetailCacheKey(const std::string& package_name);

// The request body: {"env_info": a fresh environment record, "pkg_name"}.
// Throws the JSON library's error when a text is not UTF-8.
[[nodiscard]] std::string MakeAppDetailRequestBody(const std::string& package_name);

// The package's details, or no value: for an empty name (nothing sent), a
// failed exchange (transport error, HTTP status 400 or more, empty body; the
// stored copy is not consulted then), or an unusable answer without a
// readable stored copy. A good answer is stored in Configs.db (a failed
// write does not matter) and cached; a stored copy is returned but not
// cached. Blocks for at most one request (3000 ms to connect and in total).
// Writes no log line; never throws.
[[nodiscard]] std::optional<AppDetail> GetAppDetail(const std::string& package_name);

// Tests only: empties the process-wide cache, as a new process starts.
void ClearAppDetailsForTesting();

}  // namespace data
