#pragma once
// The skin package (the program's resource "ZIPRES" 102) handed to the UI
// kit as its process-wide in-memory archive "membuffer", once.
//
// Start-up thread. A missing, empty or broken resource leaves the kit
// without a skin (logged); the windows then fail to build their layouts.
#include "platform/module.h"

namespace boot {

inline constexpr char kSkinArchiveName[] = "membuffer";

void LoadSkinResource(platform::HMODULE instance);

}  // namespace boot
