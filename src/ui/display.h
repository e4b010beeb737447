#pragma once
// The display the kit shows its windows on: the X display named by DISPLAY,
// through SDL2 (video and events). Until OpenDisplay succeeds the kit runs
// headless: windows exist, draw into their buffers, take posted messages,
// timers and synthetic input, and nothing is shown.
//
// Threads: the display belongs to the thread that opened it; windows shown
// on it live on that thread, and only that thread talks to the X server. A
// window made on another thread runs headless, and another thread's message
// loop never pumps the display (IsDisplayThread). WakeDisplay and
// IsDisplayOpen run on any thread (they never touch the server).
//
// A display that goes away (the X server ends: a logout, a crashed
// session) does not end the process: the kit's handler of the connection's
// I/O error only marks it lost, the kit never talks to that server again
// (windows keep drawing into their buffers), and the display's thread
// posts WM_ENDSESSION to each of its windows, which ends them as a close by
// the system would unless a window handles it itself; a window made after
// the loss (headless) is told too. This holds from the display's opening to
// its close, also while it opens, while a window is made, and while one is
// shown, hidden, minimised, moved or destroyed: no call of the kit waits
// for, or spins on, a connection that broke. A loss found while SDL
// handles the display's events ends that handling at once: SDL handles no
// event of a lost display (it would act on the server's missing answers).
// A request the server refuses (it no longer holds a window asked about,
// such as the frame a window manager destroyed) is logged and passed over:
// it ends neither the process nor a window.
#include <cstdint>
#include <memory>
#include <string_view>

#include "ui/geometry.h"
#include "ui/presenter.h"

namespace ui {

class MessageLoop;
class WindowImplBase;

// Opens the display; false (and headless) when DISPLAY names none, it
// cannot be opened, or its server does not answer within
// platform::kDisplayAnswerLimitMs. A server that goes away while the display
// opens leaves it open and lost (IsDisplayLost): its windows run headless
// and are told of the loss as any window of a lost display is. Opening twice is harmless. While it is open, text put on
// the platform's clipboard is also put on the display's clipboard, which the
// process serves to other programs while this thread pumps the events (text
// from another thread is handed on at the next pump).
[[nodiscard]] bool OpenDisplay();
// Closes the display; windows still shown lose their presenters' windows.
// After the display was lost the connection is left for the process's end.
void CloseDisplay();
[[nodiscard]] bool IsDisplayOpen();
// Whether the display's connection was lost (the server went away); stays
// so until the process ends. Any thread.
[[nodiscard]] bool IsDisplayLost();
// Whether the display is open and this is the thread that opened it.
[[nodiscard]] bool IsDisplayThread();
// A hidden display window for `window` at `rect` (screen pixels); null
// when headless or off the display's thread, kept in `layer`. With an owner (`owner_window`,
// the owner's native window; 0 for none) it is a dialog of the owner: the
// window manager keeps it above the owner, and it has no task-bar entry of
// its own. A disabled window never keeps the focus: a press on it, or the
// focus given to it by the window manager, raises and focuses the window
// shown modal over it. Where no window of the kit is shown over it, another
// program's dialog shown for it (a window of a process group noted for it,
// NoteOtherProgramsDialog, or one whose WM_TRANSIENT_FOR names it, as the
// portal's) is raised and focused instead, un-minimised if it was
// minimised, and a close asked of the disabled window meanwhile (a task
// bar's close) brings that dialog forward and never reaches the window: the
// window's own close handling (a quit card) would open a second dialog for
// it. A press in a
// window's caption band drags the window (the kit moves it) while the left
// button is held; a disabled window is not dragged.
[[nodiscard]] std::unique_ptr<Presenter> CreatePresenter(WindowImplBase* window, std::string_view title,
                                                         const Rect& rect, std::uint64_t owner_window,
                                                         WindowLayer layer = WindowLayer::kNormal);
// Another program's dialog for the kit's X window `owner_window`: the
// windows that the processes of the process group `process_group` show
// (their _NET_WM_PID), the dialog program and whatever it started. While
// noted, the display's thread looks for them as it handles the display's
// events, and makes each one it finds a dialog of the owner where the
// program left that unset (WM_TRANSIENT_FOR naming the owner), so the
// window manager keeps it above the owner; they count as the dialog shown
// over the owner (CreatePresenter). Any thread; Forget undoes a note and
// says whether a window of the group was found for it meanwhile (the dialog
// reached the display).
void NoteOtherProgramsDialog(std::uint64_t owner_window, int process_group);
bool ForgetOtherProgramsDialog(std::uint64_t owner_window, int process_group);
// The work area of the display a window at `window_rect` (screen pixels)
// opens on: the usable bounds (the screen less panels and docks) of the
// display that holds the rectangle's centre, or of the first display when
// none does. Headless (and off the display's thread): kHeadlessWorkArea.
inline constexpr Rect kHeadlessWorkArea{0, 0, 1920, 1080};
[[nodiscard]] Rect GetWorkArea(const Rect& window_rect);
// Waits up to `timeout_ms` for display events (or a wake) and hands them to
// the windows of `loop`; the display's thread only (elsewhere it returns at
// once).
void PumpDisplayEvents(int timeout_ms, MessageLoop& loop);
// Ends a PumpDisplayEvents wait early.
void WakeDisplay();

// For a way out that the display's thread may be keeping from its end: a
// server that does not answer (stopped, hung) holds that thread in Xlib's
// wait for its answer, which has no limit. When the server of DISPLAY does
// not answer a new connection within platform::kDisplayAnswerLimitMs, it is
// taken as gone: every connection of the process to it is shut down
// (platform::ShutDownConnectionsToDisplay), so the calls waiting for it
// return and the display is lost as when its server ends (see above). True
// when it was taken as gone. A display that was never opened, given up at
// its opening (the run went headless), closed or already lost holds no
// connection to let go of (neither the kit's nor the platform's held one):
// false at once, with no probe. Any thread: it never calls Xlib or SDL.
bool LetGoOfSilentDisplay();

}  // namespace ui
