#pragma once
// The installer's control flags as the product sees them: three booleans
// decoded from the configuration's control-flag word, put by the hand-over
// commands and the window into what they send to the product.
//
// GetInstallerFlags decodes the word once per process, on its first call
// (one-time initialisation, safe from any thread); later changes of the word
// are not seen. DecodeInstallerFlags keeps nothing and may run anywhere.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace tool {

struct InstallerFlags {
  bool is_show_progress = false;    // bit 2: app-install mode 1
  bool is_relate_engine = false;    // bit 1: the install targets the engine
  bool is_request_envtest = false;  // bit 0: the environment check is asked for
};

// {"is_relate_engine","is_request_envtest","is_show_progress"}, each a JSON
// boolean (written in the JSON library's key order).
void to_json(nlohmann::json& j, const InstallerFlags& flags);

[[nodiscard]] InstallerFlags DecodeInstallerFlags(std::uint32_t ctrl_flags);

// The flags of GlobalConfig::ctrl_flags as it stood at the first call.
[[nodiscard]] InstallerFlags GetInstallerFlags();

// Tests only: forgets the decoded flags, so the next GetInstallerFlags reads
// the configuration in force then.
void ForgetInstallerFlagsForTesting();

}  // namespace tool
