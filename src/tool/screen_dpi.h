#pragma once
// The screen's logical pixels per inch, read once per process.
#include <cstdint>

namespace tool {

struct ScreenDpi {
  std::int32_t x = 96;
  std::int32_t y = 96;
};

// The process-wide record, filled on the first call from the screen's device
// context (the X display's "Xft.dpi", 96 when it sets none). Without a
// display both stay 96, the value windows scale against, so sizes computed
// from it never collapse to 0. Later calls return the record unchanged, also
// when the display changes. Concurrent first calls are safe (function-local
// static initialisation).
ScreenDpi& GetScreenDpi();

}  // namespace tool
