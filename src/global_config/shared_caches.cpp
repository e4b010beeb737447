#include "global_config/shared_caches.h"

AppDetailCacheTable AppDetailCache;
ProcessCpuSamplerTable ProcessCpuSamplers;
