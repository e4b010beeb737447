#pragma once
// The device environment record that every backend request carries as
// "env_info": processor, memory, system, locale, best drive, graphics and
// device id (gathered once per process into a default record), and the
// product's registry state, component versions, whether the product runs and
// the virtualisation state (read again on every call).
//
// FillEnvInfo may run on any thread, several at once. The first call builds
// the process-wide default record (concurrent first callers wait for that one
// build, which runs the drive write tests); later calls copy it and read the
// per-call fields. Nothing fails: a probe that fails leaves the value it
// gives for failure. MultiInst must be initialised before the first call.
// The record itself, its JSON form and the provider through which lower
// layers reach it are in base/env_info.h; the program's start-up installs
// FillEnvInfo there.
#include <cstdint>

#include "base/env_info.h"

// A filled copy of the record.
[[nodiscard]] EnvInfo FillEnvInfo();

// Fills the process-wide default record; only the first FillEnvInfo calls it.
[[nodiscard]] EnvInfo BuildDefaultEnvInfo();

// How many times the default record has been built in this process.
[[nodiscard]] int DefaultEnvInfoBuildsForTesting();

// Tests only: forgets the default record and the driver probe's answer, so
// the next FillEnvInfo gathers them again in the test's environment.
void ForgetEnvInfoForTesting();

// The hardware-virtualisation state: 1 on, 0 off, -1 unknown (see the rule
// in the .cpp).
[[nodiscard]] int32_t QueryVtState();

// Creation time of the product's install folder in seconds since 1970 UTC;
// 0 when the product has no install folder or it cannot be read.
[[nodiscard]] uint64_t GetProductInstallTime();
