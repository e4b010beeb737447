/*
 * Defines the process-wide CPU-sampler table that the header declares.
 */
#include "global_config/shared_caches.h"

ProcessCpuSamplerTable ProcessCpuSamplers;
