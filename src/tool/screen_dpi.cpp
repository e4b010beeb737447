/*
 * Reads the screen's logical DPI once and keeps it in a function-local static that every caller
 * shares.
 */
#include "tool/screen_dpi.h"

#include "platform/display.h"

namespace tool {
namespace {

ScreenDpi ReadScreenDpi() {
  ScreenDpi dpi;
  // Without a screen device context, both axes keep their default of 96.
  if (platform::HDC screen = platform::GetDC(nullptr)) {
    dpi.x = platform::GetDeviceCaps(screen, platform::LOGPIXELSX);
    dpi.y = platform::GetDeviceCaps(screen, platform::LOGPIXELSY);
    platform::ReleaseDC(nullptr, screen);
  }
  return dpi;
}

}  // namespace

ScreenDpi& GetScreenDpi() {
  static ScreenDpi dpi = ReadScreenDpi();
  return dpi;
}

}  // namespace tool
