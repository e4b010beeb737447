#pragma once
// Process-wide caches that exist, empty, before the entry point runs; their
// users fill them. Each is guarded by its own mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/process_util.h"
#include "common/data/app_detail.h"

// App details by package name, in front of the Configs.db cache.
struct AppDetailCacheTable {
  std::mutex mutex;
  std::unordered_map<std::string, AppDetail> entries;
};
extern AppDetailCacheTable AppDetailCache;

// The CPU-usage sampler of each process id whose usage is being measured.
struct ProcessCpuSamplerTable {
  std::mutex mutex;
  std::map<std::uint32_t, std::unique_ptr<ProcessCpuUsage>> samplers;
};
extern ProcessCpuSamplerTable ProcessCpuSamplers;
