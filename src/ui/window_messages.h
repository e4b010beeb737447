#pragma once
// Window messages the kit's windows handle themselves, with the values of
// Windows'. The program's own messages are WM_USER + n
// (platform::WM_USER); any thread, and any process of the environment's
// user, posts them with platform::PostMessageW to a window's handle.
#include "platform/window.h"

namespace ui {

using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_ENABLE = 0x000A;
// WPARAM: the value the window closes with (what ShowModal returns); a
// system close (the display's close button) carries 0.
inline constexpr UINT WM_CLOSE = 0x0010;
// The session ends for the window: the display it was shown on went away
// (posted by the kit to each window of the display's thread, WPARAM 1,
// LPARAM 0), or the program is stopping (Inbox::EndSession: WPARAM 1,
// LPARAM ENDSESSION_CLOSEAPP). A window that leaves it unhandled closes as
// a system close (0) without OnClose: nobody is there to answer a question.
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr LPARAM ENDSESSION_CLOSEAPP = 0x1;
// WPARAM 1 shows, 0 hides; posted by ShowWindow called off the window's
// thread, or by another process (platform::ShowWindow).
using platform::WM_SHOWWINDOW;
// WPARAM of WM_SETICON-style calls (WindowImplBase::SetIcon).
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
// SC_MINIMIZE minimises the shown window; SC_CLOSE asks it to close with 0.
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_CLOSE = 0xF060;

}  // namespace ui
