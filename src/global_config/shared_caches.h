#pragma once
// Process-wide caches that exist, empty, before the entry point runs; their
// users fill them. Each is guarded by its own mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/process_util.h"

// The CPU-usage sampler of each process id whose usage is being measured.
struct ProcessCpuSamplerTable {
  std::mutex mutex;
  std::map<std::uint32_t, std::unique_ptr<ProcessCpuUsage>> samplers;
};
extern ProcessCpuSamplerTable ProcessCpuSamplers;
