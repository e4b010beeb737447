#pragma once
// Window handles of the environment. A handle names a top-level window; the
// null handle names none (a program without a window, or the whole screen
// where a call takes a window for the screen).
namespace platform {

struct WindowObject;
using HWND = WindowObject*;

}  // namespace platform
