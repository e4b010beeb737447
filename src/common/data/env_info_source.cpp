/*
 * Holds the one process-wide source behind a mutex; CurrentEnvInfo copies it under the lock and
 * calls the copy outside, so a slow source never blocks SetEnvInfoSource.
 */
#include "common/data/env_info_source.h"

#include <mutex>

namespace data {
namespace {

std::mutex g_source_mutex;
EnvInfoSource g_source;  // guarded by g_source_mutex

}  // namespace

void SetEnvInfoSource(EnvInfoSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

nlohmann::json CurrentEnvInfo() {
  EnvInfoSource source;
  {
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  if (!source) return nlohmann::json::object();
  return source();
}

}  // namespace data
