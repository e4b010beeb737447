#pragma once
// The device environment record filled from this machine. The record itself
// and the provider through which lower layers reach it are in
// base/env_info.h; the program's start-up installs FillEnvInfo there.
//
// FillEnvInfo hands out the record with its defaults; the values gathered
// from the machine are filled in by the environment-record work that follows.
#include "base/env_info.h"

// A fresh record. Any thread, never fails.
[[nodiscard]] EnvInfo FillEnvInfo();
