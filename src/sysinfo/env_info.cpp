#include "sysinfo/env_info.h"

EnvInfo FillEnvInfo() { return EnvInfo(); }
