#pragma once
// Program-wide tables built before the entry point runs. They never change
// afterwards and are read without a lock from any thread.
//
// Building them also initialises libcurl's global state (cleaned up at exit)
// and removes the proxy variables from the environment (see
// base/proxy_variables.h).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/wide.h"

// The settings switches' defaults live with their getters in
// tool/settings_switches.h.

// Report event name of each app state the app store sends; states not in
// the table are not reported.
extern const std::unordered_map<std::string, std::string> AppStateEventNames;

// Weight of each security-product name fragment; the weights of the
// fragments found in the products' names add up to the security-software
// type.
extern const std::unordered_map<WString, std::int32_t> SecuritySoftwareWeights;
