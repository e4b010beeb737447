#pragma once
// An X server of the test's own (Xvfb) on a display number it picks itself,
// so tests never use the developer's DISPLAY. By default it keeps its
// resources when the last client leaves (-noreset), as a desktop's server
// does while its session runs; a bare one (Reset::kWhenLastClientLeaves)
// resets then, as a server that xvfb-run starts does, and refuses the
// connections that come while it resets. The server is killed with the
// object.
//
// One thread owns an instance. After construction name() is ":N", or empty
// when Xvfb did not start within 30 s (tests assert on it).
//
// It can also be made a desktop as users have one: a coloured root window,
// a window manager (openbox), a compositing manager (xcompmgr). What it
// starts ends before the server does.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

// Xlib's connection (Display); its header stays out of the tests' sources.
struct _XDisplay;

namespace test_support {

// How long a stop of the installer whose display's server was stopped
// (Stop) may take before its test takes the run as hung: the way out gives
// such a server up 2 s + 5 s after the signal, and sanitized runs on a
// loaded machine then took up to about 45 s to their end; a run held in the
// display's wait would sit out the program's own last resort (180 s).
inline constexpr std::chrono::milliseconds kStopWithTheServerStoppedMs{120000};

class PrivateDisplay {
 public:
  enum class Reset { kNever, kWhenLastClientLeaves };
  // `options` go to Xvfb as they are, e.g. "-screen 0 1920x1080x24 -dpi 144".
  explicit PrivateDisplay(const std::string& options = "-screen 0 640x480x24", Reset reset = Reset::kNever);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Ends the server at once (SIGKILL), as the server of a crashed session
  // ends: its clients lose their connection.
  void Kill();
  // Stops the server (SIGSTOP), as a frozen session or a stalled remote
  // display stops answering: its clients keep their connections and wait.
  // True once the server is stopped. Continue lets it go on; the
  // destructor ends a stopped server as well.
  [[nodiscard]] bool Stop() const;
  void Continue() const;
  // Merges X resources ("name:\tvalue\n" lines, printf escapes allowed) as a
  // desktop's settings daemon does; the exit code of xrdb.
  int SetResources(const std::string& text) const;
  // The standard output of `command` run with DISPLAY naming this server.
  std::string Query(const std::string& command) const;
  // A top-level window of the installer's class that process `pid` shows
  // (viewable) on this server, as xwininfo names it ("0x..."); empty while
  // there is none.
  std::string ShownInstallerWindow(pid_t pid) const;
  // A session-bus address that fails at once, for a program the test shows
  // on this display (DBUS_SESSION_BUS_ADDRESS). Without any, libdbus (which
  // SDL opens with the display) forks to launch a bus for the X display: a
  // fork of a many-threaded program, which a sanitizer build can deadlock in.
  std::string UnreachableSessionBus() const;

  // The root window in one colour (0xRRGGBB), as a desktop's wallpaper;
  // true when it was set.
  bool PaintDesktop(std::uint32_t rgb) const;
  // Starts openbox; true once it manages the screen (_NET_SUPPORTING_WM_CHECK
  // on the root window).
  bool StartWindowManager();
  // Starts xcompmgr; true once it owns the screen's _NET_WM_CM_S0 selection.
  bool StartCompositor();
  // A panel `height_px` high along the bottom of the screen, as a desktop's
  // task bar: a dock window on that strip, reserving it (a strut). True
  // once the window manager's work area leaves the strip out and the panel
  // lies on it, where it takes the clicks. Needs StartWindowManager.
  bool AddBottomPanel(int height_px);

  // Asks the window manager to close the X window `window`, as a task bar's
  // close does (_NET_CLOSE_WINDOW); true once the request was sent.
  bool AskToClose(unsigned long window) const;

  // What the screen shows, as the user sees it (windows over the desktop,
  // composited where a compositing manager runs): the root window's pixels,
  // 0xRRGGBB each, rows top first. Empty when the screen cannot be read.
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;
    [[nodiscard]] std::uint32_t At(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
    [[nodiscard]] bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  };
  [[nodiscard]] Picture TakePicture() const;
  // Where the X window `window` has its top left corner on the screen.
  [[nodiscard]] std::pair<int, int> WindowPosition(unsigned long window) const;
  // The width and height the server holds for the X window `window`.
  [[nodiscard]] std::pair<int, int> WindowSize(unsigned long window) const;

 private:
  TempDir dir_{"xvfb"};
  pid_t pid_ = -1;
  std::string name_;
  std::vector<ChildProcess> desktop_;  // window and compositing managers
  ::_XDisplay* panel_ = nullptr;  // the connection that keeps the panel
};

// A display whose server accepts connections and never answers them (a
// hung session): a listening socket at /tmp/.X11-unix/X<n> that nobody
// reads, under a display number n that no server uses, claimed with the
// server's own lock file (/tmp/.X<n>-lock) so no Xvfb takes the number
// while the object lives. Both files go with the object. With
// Server::kNone only the number is claimed: no socket, so every connection
// is refused, as to a display whose server is not running. After
// construction name() is ":N", or empty when no number could be claimed.
// One thread owns an instance.
class SilentDisplay {
 public:
  enum class Server { kAcceptsAndNeverAnswers, kNone };
  explicit SilentDisplay(Server server = Server::kAcceptsAndNeverAnswers);
  ~SilentDisplay();
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Whether a client has connected (its connection waits to be accepted).
  [[nodiscard]] bool HasCaller() const;

 private:
  int fd_ = -1;
  std::string name_;
  std::string socket_path_;
  std::string lock_path_;
};

// Whether `rgb` is `desktop` under a light shadow: darker, no channel
// lighter, and every channel keeping more than half of it (never black).
bool IsShadowOver(std::uint32_t desktop, std::uint32_t rgb);

}  // namespace test_support
