#pragma once
// The command that opens the product's device check after an install in the
// app-install mode: kivoral://client/openDeviceCheck with the installer as
// its source, silent, and the installer's control flags as report_info.
//
// Pure: any thread, keeps nothing.
#include <string>
#include <string_view>

#include "tool/installer_flags.h"

namespace wrapper {

// "kivoral://client/openDeviceCheck?isSdk=0&source=installer&pkgname=<app
// id>&silent=1&report_info=<percent-encoded JSON of the flags>". The app id
// goes in as it is unless it holds characters that would change the
// command's structure; it is then percent-encoded, the engine's rule for
// every value it hands over unencoded.
[[nodiscard]] std::string BuildOpenDeviceCheckCommand(std::string_view app_id, const tool::InstallerFlags& flags);

}  // namespace wrapper
