#pragma once
// The screen's device context, for the facts the program reads of the
// display. The screen is the X display named by DISPLAY; its logical pixels
// per inch are the X resource "Xft.dpi" (the value desktops set for their
// scaling), 96 when the display sets none, as on a Windows screen at 100 %.
// The screen's size, physical size and refresh rate are those of its primary
// output (the first connected one when none is primary) as XRandR reports
// them; the whole screen's when the server has no XRandR, or its physical
// size when the output does not know its own. A refresh rate the server does
// not know is 0.
//
// Each display's facts are read once, at the first call that needs them
// while DISPLAY names it, and kept for the process's life: later calls (and
// every context) give the kept facts and make no X call, so a change of the
// screen later on (a new resolution, another Xft.dpi) is not seen. The read
// goes through the held connection (HoldDisplayConnection), and reads run
// one at a time under one lock. A display that could not be opened, or did
// not answer in time, is kept as having no screen; so is one whose server
// ended while the connection opened or the facts were read, and it is not
// opened again: the process never ends from inside an X library for it.
// Without a display there is no screen context: GetDC fails, and the screen
// metrics are 0.
//
// Threads: any thread may call these; each context is owned by its caller
// until ReleaseDC. A program with a display window reads the facts on the
// display's thread before its other threads start (boot does, first thing),
// so no other thread ever talks to the X server for them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/window.h"

namespace platform {

struct DeviceContext;
using HDC = DeviceContext*;

inline constexpr int HORZSIZE = 4;    // millimetres
inline constexpr int VERTSIZE = 6;    // millimetres
inline constexpr int HORZRES = 8;     // pixels
inline constexpr int VERTRES = 10;    // pixels
inline constexpr int VREFRESH = 116;  // hertz
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int kDefaultLogicalDpi = 96;

// Makes libX11 lock its own records for connections used from several
// threads (XInitThreads), for the UI kit's Xlib connections. Called first
// thing in main, before any thread starts and before any X call: libX11
// builds that do not do it when they load would leave those records
// unguarded. Harmless when done already.
void EnableDisplayThreads();

// How long the X server of a display may take to answer the first
// connection to it. The X libraries wait for ever, so a server that accepts
// connections and never answers (a hung session) would hold the program
// before it has logged a line; past the limit the display is taken as
// none, for the process's life.
inline constexpr int kDisplayAnswerLimitMs = 5000;

enum class DisplayConnection {
  kHeld,          // a connection to the display is open and held
  kNotAnswering,  // the server did not answer within kDisplayAnswerLimitMs (now or before)
  kUnavailable,   // no DISPLAY, or it cannot be opened (now or before: its server answered, then refused or ended)
};
// Holds a connection of the process's own open to the display named by
// DISPLAY (opening one, the server's answer awaited at most
// kDisplayAnswerLimitMs, when none is held for that display) until
// ReleaseDisplayConnection, or until a connection to another display is
// held. An X server started without -noreset (as xvfb-run starts one)
// resets when its last client leaves, and refuses connections while it
// does: the connections that read the screen's facts and then the UI kit's
// toolkit are made one after the other, and the toolkit's would fail if the
// server were left without a client in between. So the first read of the
// facts holds the connection it read through, and the UI kit releases it
// once its toolkit is connected; in a process that shows no windows it is
// held for the process's life. A display that did not answer, or whose
// server answered and then refused the connection or ended while it opened,
// is not asked again. The connection is libxcb's: a server that ends under
// it only breaks it. Threads: any (under this header's lock).
[[nodiscard]] DisplayConnection HoldDisplayConnection();
// Closes the held connection; nothing when none is held.
void ReleaseDisplayConnection();
// Whether the held connection is open, or being opened (from the server's
// acceptance of the probe on); any thread, without this header's lock, so
// it answers while another thread waits under that lock for a silent server.
[[nodiscard]] bool HoldsDisplayConnection();

// Only the screen (a null window) has a context; null when no display can
// be opened or `window` is not null.
HDC GetDC(HWND window);
// One of the indexes above for the context; 0 for other indexes or a null
// context.
int GetDeviceCaps(HDC context, int index);
// 1 when the context was released, 0 for a null one.
int ReleaseDC(HWND window, HDC context);

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
// The large icon's edge at 96 DPI, as Windows gives it at 100 %.
inline constexpr int kLargeIconPixelsAt96Dpi = 32;
// SM_CXSCREEN, SM_CYSCREEN: the primary screen's width or height in pixels,
// of the kept facts; 0 without a display.
// SM_CXICON, SM_CYICON: the large icon's edge, 32 scaled by the screen's
// logical DPI (32 without a display).
// 0 for other indexes.
int GetSystemMetrics(int index);

// The "Xft.dpi" value of an X resource database text (lines "name:\tvalue");
// nothing when it is absent or not a positive number. Fractions are rounded.
std::optional<int> XftDpiFromResources(std::string_view resources);

// Tests only: how many times the process has read a display's facts from its
// server (each read one connection), so a test can tell "read once" from
// "read again". Any thread.
[[nodiscard]] std::uint64_t ScreenReadCountForTesting();

// Tests only: `pause` runs once, in the first opening of a connection to a
// display (HoldDisplayConnection, or the first read of the facts) after it
// was set: the server has accepted the connection and no request has gone
// out yet, so a test can end the server exactly while the connection opens.
// It gets the connection's socket, on which the server's end shows as input.
// It runs under this header's lock, on the opening thread. Any thread.
void SetBeforeFirstRequestForTesting(std::function<void(int connection_fd)> pause);

// Whole hertz of a display mode from its timings (pixel clock over pixels per
// frame, rounded), as the X server computes it; 0 when the timings are
// unknown (virtual displays give none).
int ModeRefreshHz(unsigned long dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan,
                  bool interlace);

// SetProcessDpiAwarenessContext. The environment's screen context always
// reports the display's own logical DPI, whatever the awareness, so the
// value is only kept for GetProcessDpiAwarenessContext; always true.
inline constexpr std::intptr_t DPI_AWARENESS_CONTEXT_SYSTEM_AWARE = -2;
bool SetProcessDpiAwarenessContext(std::intptr_t context);
// The last value set; 0 (unaware) before.
[[nodiscard]] std::intptr_t GetProcessDpiAwarenessContext();

// Whether the session offers a desktop to show windows on: an X display
// named by DISPLAY, or a Wayland socket named by WAYLAND_DISPLAY (a path, or
// a name in XDG_RUNTIME_DIR) that exists. Read at each call; any thread.
[[nodiscard]] bool HasDesktopDisplay();

// Whether the X server of the display named by DISPLAY answers the setup of
// a new connection within `limit_ms`, asked as HoldDisplayConnection asks
// first: on a socket of its own, with no Xlib call and nothing left open.
// True as well when there is no DISPLAY, the server cannot be reached at
// all, or the name is one the probe does not know: only a server that takes
// connections and leaves them unanswered (a stopped or hung one) is silent.
// Any thread; it takes none of this header's locks, so it answers while
// another thread waits in Xlib for that server.
[[nodiscard]] bool DisplayServerAnswers(int limit_ms);

}  // namespace platform
