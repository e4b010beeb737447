#pragma once
// The screen's device context, for the facts the program reads of the
// display. The screen is the X display named by DISPLAY; its logical pixels
// per inch are the X resource "Xft.dpi" (the value desktops set for their
// scaling), 96 when the display sets none, as on a Windows screen at 100 %.
// Without a display there is no screen context: GetDC fails.
//
// Any thread may call these; each context is owned by its caller until
// ReleaseDC.
#include <optional>
#include <string_view>

#include "platform/window.h"

namespace platform {

struct DeviceContext;
using HDC = DeviceContext*;

inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int kDefaultLogicalDpi = 96;

// Only the screen (a null window) has a context; null when no display can
// be opened or `window` is not null.
HDC GetDC(HWND window);
// LOGPIXELSX or LOGPIXELSY of the context; 0 for other indexes or a null
// context.
int GetDeviceCaps(HDC context, int index);
// 1 when the context was released, 0 for a null one.
int ReleaseDC(HWND window, HDC context);

// The "Xft.dpi" value of an X resource database text (lines "name:\tvalue");
// nothing when it is absent or not a positive number. Fractions are rounded.
std::optional<int> XftDpiFromResources(std::string_view resources);

}  // namespace platform
