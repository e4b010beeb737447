#pragma once
// Top-level windows of the environment and the messages processes post to
// them. A handle names a top-level window; the null handle names none (a
// program without a window, or the whole screen where a call takes a window
// for the screen).
//
// Handles are numbers that mean the same window in every process of the
// environment's user, so a handle printed by one process can be given to
// another (on a command line) and posted to there. The windows of the
// environment are kept in one owner-only shared table (a named file mapping
// with its named mutex, see named_object.h); each window owns a slot of it,
// holding its class name, title, rectangle and its queue of posted
// messages, and a named semaphore that counts what waits in the queue. A
// window whose process died (even by SIGKILL) is gone: its slot is taken
// back by the next window made, and posting to it fails. Each call works on
// the table of the environment root in effect at the call (EnvRoot); a
// window stays in the table it was made in.
//
// Every process of the user may write the table: indices read from it are
// checked (a queue whose cursor lies outside it is emptied), and its mutex
// is waited for at most a bounded time (kept by a dead process, it is taken
// over): a call that cannot get it fails with ERROR_TIMEOUT instead of
// hanging, and WaitMessage tries again until its own time is up.
//
// A message a process posts to a window of its own never passes through
// the table: it waits in the window's queue inside the process and wakes
// the window's thread directly. So a process always reaches its own
// windows (to end them, above all), whatever another process does to the
// table, its lock or the window's semaphore; only the order between such a
// message and one posted by another process at the same time is open.
//
// Threads: the free functions may run on any thread. One TopLevelWindow is
// read by one thread at a time (its owner's message loop); SetRect may run
// on any thread.
#include <cstdint>
#include <memory>

#include "platform/last_error.h"
#include "platform/wide.h"

namespace platform {

struct WindowObject;
using HWND = WindowObject*;
using UINT = std::uint32_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;

inline constexpr UINT WM_NULL = 0x0000;
// WPARAM WA_ACTIVE: the window is asked to come to the front.
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr WPARAM WA_ACTIVE = 1;
inline constexpr UINT WM_QUIT = 0x0012;
// WPARAM 1 shows, 0 hides.
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_USER = 0x0400;

struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct MSG {
  HWND hwnd = nullptr;
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Messages a window's queue holds at most; a post to a full queue fails with
// ERROR_NOT_ENOUGH_QUOTA, as Windows does past its own limit.
inline constexpr std::uint32_t kWindowQueueLength = 256;
// Characters of a class name and a title that are kept (longer ones are cut).
inline constexpr std::size_t kWindowClassChars = 63;
inline constexpr std::size_t kWindowTitleChars = 127;

// The handle as the number other processes are given, and back.
[[nodiscard]] inline std::uint64_t HandleToNumber(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }
[[nodiscard]] inline HWND NumberToHandle(std::uint64_t number) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(number));
}

// One top-level window of this process: its slot in the table and its
// queue. The destructor destroys the window (DestroyWindow): from then on
// its handle addresses nothing.
class TopLevelWindow {
 public:
  // CreateWindowExW of a top-level window with the class name, title and
  // screen rectangle. Null on failure, with the last error set
  // (ERROR_NOT_ENOUGH_MEMORY when the table is full, ERROR_TIMEOUT when
  // another process keeps its lock).
  [[nodiscard]] static std::unique_ptr<TopLevelWindow> Create(WStringView class_name, WStringView title,
                                                              const RECT& rect);
  ~TopLevelWindow();
  TopLevelWindow(const TopLevelWindow&) = delete;
  TopLevelWindow& operator=(const TopLevelWindow&) = delete;

  [[nodiscard]] HWND handle() const { return handle_; }
  // MoveWindow: the rectangle GetWindowRect reports from now on.
  void SetRect(const RECT& rect);
  // GetMessage with a limit: takes the oldest posted message (one of this
  // process first). False when none came within `timeout_ms` (INFINITE
  // waits without limit); a message of another process that is in the
  // table while its lock is held elsewhere stays queued, and the wait may
  // then end up to the table's lock wait after `timeout_ms`.
  [[nodiscard]] bool WaitMessage(MSG* msg, DWORD timeout_ms);

 private:
  TopLevelWindow() = default;
  enum class SharedTake { kTaken, kEmpty, kLocked };
  // Takes the oldest message of the window's slot in the table.
  SharedTake TakeSharedMessage(MSG* msg);
  struct State;
  std::unique_ptr<State> state_;
  HWND handle_ = nullptr;
};

// PostMessageW: puts the message into the window's queue and returns at
// once. False with ERROR_INVALID_WINDOW_HANDLE when the handle names no
// living window, ERROR_NOT_ENOUGH_QUOTA when its queue is full,
// ERROR_TIMEOUT when the window is another process's and the table's lock
// stayed held elsewhere. A window of this process is always reached.
bool PostMessageW(HWND window, UINT message, WPARAM w_param, LPARAM l_param);
// FindWindowW: a living window whose class name (and title, unless `title`
// is null) equal the given ones without regard to case; null when there is
// none. With several, the most recently made one.
[[nodiscard]] HWND FindWindowW(const WChar* class_name, const WChar* title);
// GetWindowRect in screen coordinates; false (ERROR_INVALID_WINDOW_HANDLE)
// for a handle of no living window.
bool GetWindowRect(HWND window, RECT* rect);
[[nodiscard]] bool IsWindow(HWND window);

// Show commands (also those of ShellExecute and process start-up records).
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
// ShowWindow and SetForegroundWindow for a window of any process: the
// window's own thread shows or raises it, so the request is posted to it
// (WM_SHOWWINDOW with 0 for SW_HIDE, else 1; WM_ACTIVATE with WA_ACTIVE).
// False, with the reason of PostMessageW, when it could not be posted.
bool ShowWindow(HWND window, int show_command);
bool SetForegroundWindow(HWND window);

// Shortens the bounded wait for the table's lock (0: back to the default),
// so that a test need not wait the real time for a lock another process
// keeps.
void SetWindowTableLockWaitForTesting(DWORD wait_ms);

}  // namespace platform
