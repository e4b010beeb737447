#pragma once
// The parameters every installer event carries besides its own keys: the
// analytics SDK's configuration as the installer fills it, the fixed
// machine and installation facts read once at start-up, and the getters the
// SDK evaluates for every event.
//
// The builders run once on the start-up thread, before the reporter starts.
// The getters run on whichever thread makes the SDK call, possibly two at
// once; those with state of their own guard it (identity cache: a mutex;
// CPU instructions: one-time initialisation; Wi-Fi: its record's mutex).
// Every read that fails gives its listed fallback; nothing throws but
// std::bad_alloc.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "report/virelo_config.h"

namespace param {

using CommonParams = std::map<std::string, std::string>;
using ParamGetter = std::function<std::string()>;
using ParamGetters = std::map<std::string, ParamGetter>;

// Application key, debug flag and database folder ("db" under the product's
// application-data folder, created); the other fields stay as they are.
void InitVireloConfig(VireloConfig& config);
// The fixed keys, evaluated now ("timestamp" is this moment).
void InitCommonParams(CommonParams& params);
// The per-event getters, and the identity getters of InitZorpaVexoGuid.
void InitVolatileParams(ParamGetters& getters);
// "A153", "z36", "guid", "vexo40", "vexo32".
void InitZorpaVexoGuid(ParamGetters& getters);

// How the program was started, from the "--from" argument of `args`
// (args[0] is the program): 1000/1009 "1", 1010 "5", 1011 "2", 2/4 "4",
// 8 "3", anything else, a missing or non-numeric value "6".
[[nodiscard]] std::string GetCallType(const std::vector<WString>& args);
// The same for this process's own command line.
[[nodiscard]] std::string GetCallType();
// HKCU "CurrentDpi" when set, else the screen's horizontal DPI / 96 with two
// decimals ("0.00" without a screen).
[[nodiscard]] std::string GetDpi();
// The OAID stored in Env value `index` (1 to 4), deciphered with the
// analytics device id; empty when missing or not decipherable.
[[nodiscard]] std::string GetOaid(int index);
// One decimal digit per CPU extension: AVX 1, AVX2 10, AES-NI 100, MOVBE
// 1000. Computed once.
[[nodiscard]] std::string GetCpuSpecialInstruction();
// The document-preview component's version, empty when its folder lacks
// "docpreview_core.dll".
[[nodiscard]] std::string GetDocPreviewVersion();
// The device-identity library's id, kept once it is not empty.
[[nodiscard]] std::string GetCachedZorpaId();

}  // namespace param
