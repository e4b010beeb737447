#pragma once
// The loader of the device-identity library "zorpa.dll", which the product
// ships beside the installer: loads it from the program's folder, calls its
// initialisation ("a3") once with the analytics application key, and asks
// it for the device-identity id ("b"). The library is never unloaded.
//
// Its state is the process-wide ZorpaDllState made at start-up
// (global_config/analytics_defaults.h): Load and Init run under its init
// lock, GetId under its id lock. Any thread may call Init and GetId.
// Failures leave no trace beyond the result code; the library is simply
// absent for this process.
//
// The library is code run with the installer's rights, so it is loaded only
// from the program's own folder and only when nobody but the running user
// (and root) can change the file or what the folder holds; otherwise it
// counts as not loadable (kLoadFailed), which the main log tells once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/module.h"
#include "platform/wide.h"

namespace zorpa_vexo {

class ZorpaDll {
 public:
  static constexpr std::size_t kIdBytes = 70;
  static constexpr const WChar* kFileName = u"zorpa.dll";

  // Results of Load and Init.
  enum Error : int {
    kOk = 0,                // loaded (now or earlier); Init: initialised
    kNoProgramPath = 1,     // the program file's path could not be read
    kNoBackslash = 2,       // the program file's path holds no backslash
    kNotFound = 3,          // no zorpa.dll in the folder
    kLoadFailed = 4,        // zorpa.dll is there but may not or cannot be loaded
    kNoInitExport = 5,      // the library has no "a3"
    kInitRefused = 6,       // "a3" answered non-zero
    kNoFolder = 7,          // no folder was given
  };

  // Loads zorpa.dll from `folder` ("" : the program file's folder; at most
  // 1023 characters are used), or hands back the module loaded earlier.
  // Init's step, called with the init lock held. `error` tells the outcome;
  // null unless kOk.
  static platform::HMODULE Load(int& error, const WChar* folder);
  // Loads the library and calls "a3" with the application key, the JSON
  // configuration text of `json_map` ("" for an empty map) and `flag`.
  // kOk once initialised, and at once on every later call.
  [[nodiscard]] static int Init(const std::map<std::string, std::string>& json_map, bool flag, const WChar* folder);
  // The 70-byte id buffer (never null): the last successful answer of "b",
  // zero-filled until one came. While it is empty and the library is
  // initialised, each call asks "b" again.
  [[nodiscard]] static const std::uint8_t* GetId();

  // The JSON configuration text: {"key":"value",...} in key order, values
  // escaped, keys as they are; "" for an empty map.
  [[nodiscard]] static std::string JsonConfigText(const std::map<std::string, std::string>& json_map);

  // Tests: called after every Init with its result, flag and JSON text.
  using InitObserver = std::function<void(int result, bool flag, const std::string& json)>;
  static void SetInitObserverForTesting(InitObserver observer);
};

}  // namespace zorpa_vexo
