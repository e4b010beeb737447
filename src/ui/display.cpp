#include "ui/display.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "platform/display.h"
#include "platform/x_connections.h"
#include "ui/desktop_clipboard.h"
#include "ui/message_loop.h"
#include "ui/window_impl_base.h"

namespace ui {
namespace {

std::atomic<bool> g_open{false};
// The kit may hold connections to the display's server: from the start of
// OpenDisplay until it gave up on the display (the run goes on headless) or
// CloseDisplay closed them. LetGoOfSilentDisplay lets go of no other
// display than one the kit (or the platform, for the screen's facts)
// holds connections to.
std::atomic<bool> g_connected{false};
// The thread that opened the display: the only one that talks to the X
// server (SDL's connection and the kit's own short ones). Set while closed.
std::atomic<std::thread::id> g_display_thread{};

// The display connection is the display thread's alone: another thread
// that woke the thread's wait through SDL (an event pushed there) would
// write to the X server itself, and a server gone by then would end the
// process from that thread, inside Xlib. Wakes go through this eventfd.
std::atomic<int> g_wake_fd{-1};

// SDL's connection to the X server, once its first window shows it (the
// connection whose I/O errors the kit handles); null before.
std::atomic<Display*> g_x_display{nullptr};
// Set by the I/O error exit handler once the connection broke; from then on
// nothing of the kit talks to the X server again.
std::atomic<bool> g_lost{false};
// The loss was logged, and the windows of the display's thread told of it
// (WM_ENDSESSION), each by its handle; display thread only.
bool g_lost_announced = false;
std::vector<std::pair<const WindowImplBase*, platform::HWND>> g_told_of_loss;

// The dialogs of other programs shown for the kit's windows
// (NoteOtherProgramsDialog).
struct NotedDialog {
  Window owner = 0;
  pid_t group = 0;
  bool found = false;  // a window of it was made a dialog of the owner
};
std::mutex g_noted_mutex;
std::vector<NotedDialog> g_noted;  // under g_noted_mutex

// Xlib calls every I/O error handler with the display's lock released and
// then the connection's exit handler, whose default exits the process. Ours
// only marks the connection lost and returns (libX11 1.8 lets it return and
// keeps every later call on that connection from touching the socket); the
// display's thread then ends its windows as a close by the system would.
// Nothing here may call Xlib or SDL, allocate, or log.
void OnDisplayConnectionLost(Display*, void*) { g_lost.store(true); }

// The escape of the display's thread from the SDL and Xlib calls it is
// inside (LeaveOnLoss); null outside them. Every connection that SDL or the
// kit opens, and SDL's own until AdoptConnection gave it the exit handler
// above, would end the process from inside Xlib when its server goes: the
// connection's default exit handler exits once the I/O error handler
// returns. So every such call runs inside an escape, from the opening of
// the display to its close:
// - the opening (SDL's connections are made, and talk to the server, before
//   any window shows which one is SDL's), the kit's short connection of its
//   own, and each window's creation until its connection is adopted;
// - the reading of the work area, which SDL asks the server for before a
//   window exists;
// - SDL's event handling: SDL handles the events it reads with more
//   requests to the server, and uses their answers without checking them
//   (a property change on the screen's root window is looked up by its
//   atom's name, which is null once the server is gone, and read as a
//   string). Events of a lost display must not be handled at all;
// - the close of SDL's video, which closes more connections than the one
//   the kit adopted.
thread_local std::jmp_buf* t_escape = nullptr;

// Called first for any connection; returning hands over to the connection's
// exit handler (ours for SDL's adopted one, the default exit for any other;
// the platform's is libxcb's, outside Xlib). Inside an escape it leaves Xlib
// and SDL for good, as Xlib allows an I/O error handler to (it has released the
// connection's lock first): nothing of the kit talks to the server again.
int OnXIoError(Display*) {
  if (std::jmp_buf* escape = t_escape) {
    g_lost.store(true);
    std::longjmp(*escape, 1);
  }
  return 0;
}

// Runs `body` (SDL or Xlib calls of the display's thread) inside an escape;
// false when a connection broke inside it: the display is lost, and the rest
// of `body` was skipped, with the SDL and Xlib calls it was in. `body` must
// hold nothing that needs its destructor while it talks to the server (the
// escape skips it); what it found goes to its caller's variables. An escape
// inside another leaves only the inner one.
template <typename Body>
bool LeaveOnLoss(Body&& body) {
  std::jmp_buf escape;
  std::jmp_buf* const outer = t_escape;
  if (setjmp(escape) != 0) {
    t_escape = outer;
    return false;
  }
  t_escape = &escape;
  body();
  t_escape = outer;
  return true;
}

// A request of the kit's that the server refuses (a protocol error). Xlib's
// default handler would end the process for it. Such a refusal means the
// server no longer holds what was asked about: a window manager destroys
// the frame around a window when it lets go of it (the window hidden or
// ended), while SDL, handling that window's queued events, still asks the
// server about the frame (BadWindow). Nothing the kit holds is wrong then,
// so the error is logged and the request's caller goes on (Xlib hands it
// what a failed request leaves). Called with the connection unlocked; it
// must not talk to the server.
int OnXError(Display*, XErrorEvent* error) {
  LogFormat("ui: the display refused request {}.{} (error {}, resource {:#x}); passed over")(
      static_cast<int>(error->request_code), static_cast<int>(error->minor_code), static_cast<int>(error->error_code),
      static_cast<unsigned long>(error->resourceid));
  return 0;
}

// SDL_PollEvent, left at once (0) when the connection breaks inside it.
int PollSdlEvent(SDL_Event* event) {
  int got = 0;
  if (!LeaveOnLoss([&] { got = SDL_PollEvent(event); })) return 0;
  return got;
}

bool DisplayLost() { return g_lost.load(); }

// A call of a window's presenter into SDL or Xlib: none once the display
// is lost, and inside an escape. Once SDL's connection is adopted, a
// connection that breaks hands its I/O error to OnDisplayConnectionLost,
// which returns: a call that waits only for a reply then returns too, but
// one that waits for the server's events (SDL maps, withdraws and destroys
// a window and then waits in XIfEvent for the notice) would loop for ever
// on the broken connection, so every such call goes through here. The
// calls that make something of SDL's across a wait for a reply (the
// window's framebuffer and its shared memory, the icon's property data) are
// left out: an escape would skip what SDL frees and removes after that
// reply. False when the display is (now) lost and `body` did not run to its
// end; `body` holds nothing that needs its destructor (LeaveOnLoss).
template <typename Body>
bool TalkToDisplay(Body&& body) {
  return !DisplayLost() && LeaveOnLoss(std::forward<Body>(body));
}

// The display's clipboard text, put there by SDL (whose clipboard window
// is on its connection, adopted or not yet); -1 when the display is lost.
int SetClipboardText(const char* text) {
  int set = -1;
  if (DisplayLost() || !LeaveOnLoss([&] { set = SDL_SetClipboardText(text); })) return -1;
  return set;
}

// Hands the broken connection's I/O error to OnDisplayConnectionLost; once.
void AdoptConnection(SDL_Window* window) {
  if (g_x_display.load() != nullptr) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  XSetIOErrorExitHandler(display, &OnDisplayConnectionLost, nullptr);
  g_x_display.store(display);
}

// How a window's buffer reaches the screen. Its pixels are premultiplied
// ARGB32 with a soft shadow and rounded corners that are meant to show the
// desktop through them, as desktop programs on X do:
// - a compositing manager runs (the screen's _NET_WM_CM_S<n> selection has
//   an owner): the window has a 32-bit ARGB visual and the pixels go out as
//   they are; the compositor blends them, shadow included, over the desktop;
// - none runs: the window keeps the screen's visual and is shaped (X Shape
//   extension) to the pixels the buffer covers more than half; the rest,
//   shadow included, is not part of the window, so no black frame shows.
//   The pixels it keeps show their own colour (un-premultiplied).
// The choice is made once, when the display opens; a compositor that
// starts or stops later does not change the windows.
//
// The X server's id of the 32-bit TrueColor visual for windows that show
// their alpha; 0 while no compositing manager runs (or it has none).
// The kit's short connection of its own while it is open (display thread
// only). One whose server went away inside it is left here as it is for the
// process's end: closing it would talk to Xlib again.
Display* g_short_connection = nullptr;

// Display thread, inside an escape (LeaveOnLoss).
VisualID FindAlphaVisualWhenComposited() {
  g_short_connection = XOpenDisplay(nullptr);
  Display* x = g_short_connection;
  if (x == nullptr) return 0;
  const int screen = DefaultScreen(x);
  char selection[32];
  (void)std::snprintf(selection, sizeof selection, "_NET_WM_CM_S%d", screen);
  VisualID id = 0;
  XVisualInfo info;
  if (XGetSelectionOwner(x, XInternAtom(x, selection, False)) != None &&
      XMatchVisualInfo(x, screen, 32, TrueColor, &info) != 0) {
    id = info.visualid;
  }
  XCloseDisplay(x);
  g_short_connection = nullptr;
  return id;
}

// Rows of a premultiplied ARGB32 buffer as the rectangles of its pixels
// with alpha above one half; rows with the same runs make one band.
std::vector<XRectangle> CoveredRectangles(cairo_surface_t* buffer, int width, int height) {
  constexpr std::uint32_t kHalfAlpha = 0x7F;
  const unsigned char* data = cairo_image_surface_get_data(buffer);
  const int stride = cairo_image_surface_get_stride(buffer);
  std::vector<XRectangle> rects;
  std::vector<std::pair<int, int>> runs;
  std::vector<std::pair<int, int>> band_runs;
  std::size_t band_start = 0;  // index in rects of the current band's first rectangle
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    runs.clear();
    for (int x = 0; x < width;) {
      if ((row[x] >> 24) <= kHalfAlpha) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (row[x] >> 24) > kHalfAlpha) ++x;
      runs.emplace_back(start, x);
    }
    if (y > 0 && runs == band_runs) {
      for (std::size_t i = band_start; i < rects.size(); ++i) ++rects[i].height;
      continue;
    }
    band_runs = runs;
    band_start = rects.size();
    for (const auto& [start, end] : runs) {
      rects.push_back(XRectangle{static_cast<short>(start), static_cast<short>(y),
                                 static_cast<unsigned short>(end - start), 1});
    }
  }
  return rects;
}

bool SameRectangles(const std::vector<XRectangle>& a, const std::vector<XRectangle>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const XRectangle& l, const XRectangle& r) {
    return l.x == r.x && l.y == r.y && l.width == r.width && l.height == r.height;
  });
}

// Premultiplied ARGB32 pixels as straight (un-premultiplied) ones: what a
// shaped window shows of the pixels its shape keeps. Those are mostly
// opaque, but along the card's rounded edges they are partly covered; shown
// premultiplied they would be darkened towards black (a grey rim around a
// white card), while on their own colour they meet the desktop cleanly.
void Unpremultiply(const unsigned char* data, int stride, int width, int height, std::vector<std::uint32_t>& out) {
  out.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    std::uint32_t* target = out.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha == 0xFF || alpha == 0) {
        target[x] = pixel;
        continue;
      }
      std::uint32_t straight = alpha << 24;
      for (int shift : {16, 8, 0}) {
        const std::uint32_t channel = (pixel >> shift & 0xFF) * 0xFF + alpha / 2;
        straight |= std::min<std::uint32_t>(channel / alpha, 0xFF) << shift;
      }
      target[x] = straight;
    }
  }
}

// An owned window is a dialog of its owner, as on Windows: the window
// manager keeps it above the owner (WM_TRANSIENT_FOR) and treats it as a
// dialog, and it has no task-bar entry of its own (SDL sets that state from
// the window's flags).
void MarkAsDialogOf(Display* display, Window window, Window owner) {
  XSetTransientForHint(display, window, owner);
  const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
}

class SdlPresenter : public Presenter {
 public:
  SdlPresenter(SDL_Window* window, std::uint64_t owner_window) : window_(window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return;
    x_display_ = info.info.x11.display;
    x_window_ = info.info.x11.window;
    (void)TalkToDisplay([&] {
      XWindowAttributes attributes;
      shaped_ = XGetWindowAttributes(x_display_, x_window_, &attributes) != 0 && attributes.depth != 32;
      // Until the first picture the shaped window shows nothing at all.
      if (shaped_) XShapeCombineRectangles(x_display_, x_window_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      if (owner_window != 0) MarkAsDialogOf(x_display_, x_window_, static_cast<Window>(owner_window));
    });
  }
  // A window of a lost display is left to the process's end: destroying it
  // would talk to the server that is gone. SDL withdraws a shown window
  // before it destroys it, and waits for the server's notice.
  ~SdlPresenter() override {
    (void)TalkToDisplay([&] { SDL_DestroyWindow(window_); });
  }

  // SDL maps and withdraws a window and then waits for the server's
  // notice without a limit (XIfEvent), a wait that never ends when a window
  // manager does not map the window, and that spins for ever once the
  // server is gone (Xlib reads nothing more on a broken connection). The
  // window is mapped or withdrawn here first, with a bounded wait; SDL then
  // finds it in that state, waits for nothing and only updates its own.
  void Show(bool show) override {
    (void)TalkToDisplay([&] {
      const Change change = SetMapped(show);
      if (change == Change::kNone) return;
      if (show) {
        SDL_ShowWindow(window_);
        SDL_RaiseWindow(window_);
      } else {
        SDL_HideWindow(window_);
      }
      if (change == Change::kMade) TakeNotice(show ? MapNotify : UnmapNotify);
    });
  }
  void Minimize() override {
    (void)TalkToDisplay([&] { SDL_MinimizeWindow(window_); });
  }
  // SDL restores a minimised window by mapping it, with the same wait.
  void Raise() override {
    (void)TalkToDisplay([&] {
      const Change change = SetMapped(true);
      if (change == Change::kNone) return;
      SDL_RestoreWindow(window_);
      SDL_RaiseWindow(window_);
      if (change == Change::kMade) TakeNotice(MapNotify);
    });
  }
  void SetIcon(const IconImage& icon) override {
    if (DisplayLost() || icon.width <= 0 || icon.height <= 0 ||
        icon.argb.size() != static_cast<size_t>(icon.width) * icon.height) {
      return;
    }
    // SDL copies the pixels into the window's icon property.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t*>(icon.argb.data()), icon.width,
                                                              icon.height, 32, icon.width * 4,
                                                              SDL_PIXELFORMAT_ARGB8888);
    if (surface == nullptr) return;
    SDL_SetWindowIcon(window_, surface);
    SDL_FreeSurface(surface);
  }
  void Move(const Rect& r) override {
    (void)TalkToDisplay([&] {
      SDL_SetWindowPosition(window_, r.left, r.top);
      SDL_SetWindowSize(window_, r.width(), r.height());
    });
  }
  void Present(cairo_surface_t* buffer, const Rect&) override {
    if (DisplayLost()) return;
    SDL_Surface* target = SDL_GetWindowSurface(window_);
    if (target == nullptr) return;
    cairo_surface_flush(buffer);
    const int w = std::min(cairo_image_surface_get_width(buffer), target->w);
    const int h = std::min(cairo_image_surface_get_height(buffer), target->h);
    // A 32-bit window hands the premultiplied pixels to the compositor as
    // they are; a shaped one shows only its covered part, each pixel in its
    // own colour.
    const unsigned char* pixels = cairo_image_surface_get_data(buffer);
    int stride = cairo_image_surface_get_stride(buffer);
    if (shaped_) {
      if (!Shape(buffer, w, h)) return;
      Unpremultiply(pixels, stride, w, h, straight_);
      pixels = reinterpret_cast<const unsigned char*>(straight_.data());
      stride = w * 4;
    }
    SDL_LockSurface(target);
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, pixels, stride, target->format->format, target->pixels,
                      target->pitch);
    SDL_UnlockSurface(target);
    (void)TalkToDisplay([&] { SDL_UpdateWindowSurface(window_); });
  }
  std::uint32_t id() const override { return SDL_GetWindowID(window_); }
  std::uint64_t native_window() const override {
    if (DisplayLost()) return 0;
    return static_cast<std::uint64_t>(x_window_);
  }

 private:
  // How long a window manager may take to map a window it was asked to
  // (a loaded desktop takes well under a second).
  static constexpr std::chrono::milliseconds kMapWaitLimitMs{10000};
  // How often the wait looks at the connection when nothing arrives.
  static constexpr int kNoticePollSliceMs = 50;

  struct NoticeWanted {
    int type;
    Window window;
    bool seen;
  };
  // Looks through Xlib's queue, leaving every event in it.
  static Bool NoteNotice(Display*, XEvent* event, XPointer arg) {
    auto* wanted = reinterpret_cast<NoticeWanted*>(arg);
    if (event->type == wanted->type && event->xany.window == wanted->window) wanted->seen = true;
    return False;
  }
  static Bool IsNotice(Display*, XEvent* event, XPointer arg) {
    const auto* wanted = reinterpret_cast<const NoticeWanted*>(arg);
    return event->type == wanted->type && event->xany.window == wanted->window ? True : False;
  }

  // Whether the server holds the window mapped; `screen` gets its screen.
  // False too when the server cannot be asked.
  bool IsMapped(int* screen = nullptr) const {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x_display_, x_window_, &attributes) == 0) return false;
    if (screen != nullptr) *screen = XScreenNumberOfScreen(attributes.screen);
    return attributes.map_state != IsUnmapped;
  }

  // Waits until the server's `type` notice for the window is in Xlib's
  // queue (left there for SDL), the connection is lost, or `limit` passed.
  bool WaitForNotice(int type, std::chrono::milliseconds limit) {
    NoticeWanted wanted{type, x_window_, false};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!DisplayLost()) {
      XEvent unused;
      (void)XCheckIfEvent(x_display_, &unused, &NoteNotice, reinterpret_cast<XPointer>(&wanted));
      if (wanted.seen) return true;
      if (DisplayLost()) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(x_display_), POLLIN, 0};
      (void)poll(&fd, 1, static_cast<int>(std::min<long long>(left, kNoticePollSliceMs)));
    }
    return false;
  }

  // What a map or withdraw found: the window already so, changed now (its
  // notice waits in the queue), or neither (not within the limit, or the
  // connection broke).
  enum class Change { kAlready, kMade, kNone };

  // The window mapped (asked of the window manager, if one runs) or
  // withdrawn (the server unmaps it at once, whatever a manager does). A
  // window the manager maps after the limit still shows: SDL learns of it
  // from the notice.
  Change SetMapped(bool map) {
    if (x_display_ == nullptr) return Change::kAlready;
    int screen = 0;
    const bool mapped = IsMapped(&screen);
    if (DisplayLost()) return Change::kNone;
    if (mapped == map) return Change::kAlready;
    if (map) {
      XMapRaised(x_display_, x_window_);
    } else {
      XWithdrawWindow(x_display_, x_window_, screen);
    }
    XFlush(x_display_);
    if (WaitForNotice(map ? MapNotify : UnmapNotify, kMapWaitLimitMs)) return Change::kMade;
    if (!DisplayLost()) {
      LogFormat("ui: window not {} within {} ms")(map ? "mapped" : "withdrawn", kMapWaitLimitMs.count());
    }
    return Change::kNone;
  }

  // Takes the notice out of the queue, as SDL's own wait did: to SDL's
  // event handling an unmap would also mean a minimised window.
  void TakeNotice(int type) {
    if (x_display_ == nullptr || DisplayLost()) return;
    NoticeWanted wanted{type, x_window_, false};
    XEvent taken;
    (void)XCheckIfEvent(x_display_, &taken, &IsNotice, reinterpret_cast<XPointer>(&wanted));
  }

  // A new shape only when the covered pixels changed: each one makes the
  // server expose the window again. False when the display is lost.
  bool Shape(cairo_surface_t* buffer, int width, int height) {
    std::vector<XRectangle> rects = CoveredRectangles(buffer, width, height);
    if (SameRectangles(rects, shape_)) return !DisplayLost();
    shape_ = std::move(rects);
    return TalkToDisplay([&] {
      XShapeCombineRectangles(x_display_, x_window_, ShapeBounding, 0, 0, shape_.data(),
                              static_cast<int>(shape_.size()), ShapeSet, Unsorted);
    });
  }

  SDL_Window* window_;
  Display* x_display_ = nullptr;  // SDL's connection
  Window x_window_ = 0;
  bool shaped_ = false;
  std::vector<XRectangle> shape_;  // the shape last set
  std::vector<std::uint32_t> straight_;  // a shaped window's pixels un-premultiplied
};

}  // namespace

bool OpenDisplay() {
  if (g_open.load()) return true;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // The program handles its own signals; SDL must not take them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // A click that gives a window the focus acts too, as on Windows (whose
  // windows activate and take the click); SDL would drop a press that comes
  // within 10 ms of the focus, and with it a user's first click.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The buffer goes to the X server as an image (shared memory when it can);
  // no GL renderer (and no GL driver loaded) stands in between.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  g_connected.store(true);
  // Every way out below that leaves the run headless has let go of the
  // display's connections.
  const auto headless = [] {
    g_connected.store(false);
    return false;
  };
  if (g_wake_fd.load() < 0) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      LogFormat("ui: no wake descriptor (errno {}); windows run headless")(errno);
      return headless();
    }
    g_wake_fd.store(fd);
  }
  // The server is asked whether it answers at all before Xlib (whose wait
  // has no limit) or SDL talk to it, and the connection that asked stays
  // open until SDL's own are: a server left without clients in between
  // resets and refuses SDL's.
  switch (platform::HoldDisplayConnection()) {
    case platform::DisplayConnection::kHeld:
      break;
    case platform::DisplayConnection::kNotAnswering:
      LogFormat("ui: the display {} did not answer within {} ms; windows run headless")(
          display, platform::kDisplayAnswerLimitMs);
      return headless();
    case platform::DisplayConnection::kUnavailable:
      LogFormat("ui: the display {} cannot be opened; windows run headless")(display);
      return headless();
  }
  // Xlib's own I/O error handler would exit the process from whichever
  // thread noticed a server gone; this one leaves an escape (LeaveOnLoss) or
  // hands over to the connection's exit handler (AdoptConnection).
  XSetIOErrorHandler(&OnXIoError);
  // Before SDL starts: SDL's own handler hands every error on to the one it
  // found.
  XSetErrorHandler(&OnXError);
  VisualID alpha_visual = 0;
  bool video = false;
  if (LeaveOnLoss([&] { alpha_visual = FindAlphaVisualWhenComposited(); })) {
    SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, alpha_visual != 0 ? std::to_string(alpha_visual).c_str() : "");
    (void)LeaveOnLoss([&] { video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0; });
  }
  platform::ReleaseDisplayConnection();
  // A display lost while it opened is open all the same, and lost: its
  // windows run headless and are told at once, so the run ends as on any
  // other loss of its display rather than go on without one.
  if (DisplayLost()) {
    LogFormat("ui: the connection to the display was lost while it opened")();
  } else if (!video) {
    LogFormat("ui: no display ({}); windows run headless")(SDL_GetError());
    return headless();
  }
  g_display_thread.store(std::this_thread::get_id());
  g_open.store(true);
  OfferDesktopClipboard(&SetClipboardText);
  return true;
}

void CloseDisplay() {
  if (!g_open.exchange(false)) return;
  WithdrawDesktopClipboard();
  // SDL's shut-down closes its connections, which would meet the server
  // that is gone; what it holds stays for the process's end.
  if (DisplayLost()) {
    LogFormat("ui: the display was lost; its connection is left as it is")();
    return;
  }
  if (!LeaveOnLoss([] { SDL_QuitSubSystem(SDL_INIT_VIDEO); })) {
    LogFormat("ui: the display was lost while its connections closed; they are left as they are")();
    return;
  }
  g_x_display.store(nullptr);
  g_connected.store(false);
}

bool IsDisplayOpen() { return g_open.load(); }

bool IsDisplayLost() { return g_lost.load(); }

bool IsDisplayThread() { return g_open.load() && std::this_thread::get_id() == g_display_thread.load(); }

std::unique_ptr<Presenter> CreatePresenter(WindowImplBase*, std::string_view title, const Rect& rect,
                                           std::uint64_t owner_window, WindowLayer layer) {
  if (!g_open.load() || DisplayLost()) return nullptr;
  if (!IsDisplayThread()) {
    LogFormat("ui: window \"{}\" made off the display's thread runs headless")(title);
    return nullptr;
  }
  const std::string text(title);
  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
  if (owner_window != 0) flags |= SDL_WINDOW_SKIP_TASKBAR;
  // SDL names the state in the window's properties before it is mapped
  // (_NET_WM_STATE_ABOVE), where the window manager reads it at the map.
  if (layer == WindowLayer::kAboveOthers) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  SDL_Window* sdl = nullptr;
  // Until its connection is adopted, a loss inside the window's making
  // would end the process from inside Xlib.
  if (!LeaveOnLoss([&] {
        sdl = SDL_CreateWindow(text.c_str(), rect.left, rect.top, std::max(rect.width(), 1),
                               std::max(rect.height(), 1), flags);
        if (sdl != nullptr) AdoptConnection(sdl);
      })) {
    LogFormat("ui: the display was lost while window \"{}\" was made; it runs headless")(title);
    return nullptr;
  }
  if (sdl == nullptr) {
    LogFormat("ui: display window not made ({}); the window runs headless")(SDL_GetError());
    return nullptr;
  }
  return std::make_unique<SdlPresenter>(sdl, owner_window);
}

Rect GetWorkArea(const Rect& window_rect) {
  if (!IsDisplayThread() || DisplayLost()) return kHeadlessWorkArea;
  const int centre_x = window_rect.left + window_rect.width() / 2;
  const int centre_y = window_rect.top + window_rect.height() / 2;
  int display = 0;
  for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(i, &bounds) == 0 && centre_x >= bounds.x && centre_x < bounds.x + bounds.w &&
        centre_y >= bounds.y && centre_y < bounds.y + bounds.h) {
      display = i;
      break;
    }
  }
  // SDL asks the server for the usable bounds (the window manager's work
  // area), before the first window's connection is adopted too.
  SDL_Rect usable;
  int read = -1;
  if (!LeaveOnLoss([&] { read = SDL_GetDisplayUsableBounds(display, &usable); })) return kHeadlessWorkArea;
  if (read != 0) {
    LogFormat("ui: no usable bounds of display {} ({})")(display, SDL_GetError());
    return kHeadlessWorkArea;
  }
  return Rect{usable.x, usable.y, usable.x + usable.w, usable.y + usable.h};
}

bool LetGoOfSilentDisplay() {
  const char* display = std::getenv("DISPLAY");
  // No connection of the kit's or the platform's to let go of: a display
  // never opened, given up at its opening, or closed is not asked again.
  if ((!g_connected.load() && !platform::HoldsDisplayConnection()) || DisplayLost() || display == nullptr ||
      *display == '\0') {
    return false;
  }
  if (platform::DisplayServerAnswers(platform::kDisplayAnswerLimitMs)) return false;
  const std::size_t shut = platform::ShutDownConnectionsToDisplay(display);
  LogFormat("ui: the display {} did not answer within {} ms; its {} connections are shut down")(
      display, platform::kDisplayAnswerLimitMs, shut);
  return true;
}

void WakeDisplay() {
  const int fd = g_wake_fd.load();
  if (!g_open.load() || fd < 0) return;
  const std::uint64_t one = 1;
  // A full counter already wakes the wait; nothing else can fail here.
  (void)!write(fd, &one, sizeof one);
}

namespace {

// Waits up to `timeout_ms` until the X connection has something to read or
// WakeDisplay was called; SDL's queue and Xlib's are empty when it starts.
void WaitForDisplayOrWake(int timeout_ms) {
  pollfd fds[2] = {{g_wake_fd.load(), POLLIN, 0}, {-1, POLLIN, 0}};
  Display* display = g_x_display.load();
  if (display != nullptr && !DisplayLost()) {
    // What Xlib has already read (or still has to send) does not show on
    // the socket.
    if (XEventsQueued(display, QueuedAfterFlush) > 0) return;
    fds[1].fd = ConnectionNumber(display);
  }
  if (DisplayLost()) fds[1].fd = -1;
  if (poll(fds, 2, timeout_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    (void)!read(fds[0].fd, &count, sizeof count);
  }
}

// How many windows a window manager's list of the windows it manages is
// read up to; a desktop has far fewer.
constexpr long kMaxListedWindows = 4096;

// The X windows that may be dialogs of other programs: those the window
// manager manages (_NET_CLIENT_LIST, in the order they were mapped), or,
// without a window manager, the screen's top-level windows (bottom first).
std::vector<Window> TopLevelClientWindows(Display* display) {
  const Window root = DefaultRootWindow(display);
  std::vector<Window> windows;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), 0, kMaxListedWindows, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* listed = reinterpret_cast<const unsigned long*>(data);
    windows.assign(listed, listed + count);
  }
  if (data != nullptr) XFree(data);
  if (!windows.empty() || DisplayLost()) return windows;
  Window root_back = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int child_count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &child_count) != 0 && children != nullptr) {
    windows.assign(children, children + child_count);
  }
  if (children != nullptr) XFree(children);
  return windows;
}

// The process groups noted as showing another program's dialog for the X
// window `owner` (NoteOtherProgramsDialog); all of them for `owner` 0.
std::vector<NotedDialog> NotedDialogs(Window owner) {
  std::lock_guard lock(g_noted_mutex);
  std::vector<NotedDialog> noted;
  for (const NotedDialog& dialog : g_noted) {
    if (owner == 0 || dialog.owner == owner) noted.push_back(dialog);
  }
  return noted;
}

// The process group of the process that shows `window` (its _NET_WM_PID,
// which the toolkits of dialog programs set); -1 when it names none or the
// process is gone.
pid_t ProcessGroupShowing(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  pid_t group = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    // Xlib hands 32-bit items over as longs.
    const auto pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
    if (pid > 0) group = getpgid(pid);
  }
  if (data != nullptr) XFree(data);
  return group;
}

// Whether `window` is shown, or minimised by the window manager (its
// WM_STATE iconic): a minimised dialog is still the one to bring forward.
bool ShownOrMinimised(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  if (attributes.map_state == IsViewable) return true;
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(display, window, wm_state, 0, 1, False, wm_state, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && type == wm_state && format == 32 && count == 1) {
    iconic = *reinterpret_cast<const unsigned long*>(data) == IconicState;
  }
  if (data != nullptr) XFree(data);
  return iconic;
}

// The X windows of the kit's windows of `loop`.
std::vector<Window> OwnWindows(const MessageLoop& loop) {
  std::vector<Window> own;
  loop.ForEachWindow([&](WindowImplBase& window) {
    if (window.presenter() != nullptr) own.push_back(static_cast<Window>(window.presenter()->native_window()));
  });
  return own;
}

// The newest shown (or minimised) window of another program that is a
// dialog of the X window `owner`: a window of a process group noted for
// it, or one whose WM_TRANSIENT_FOR names it. The folder chooser shown for
// a window. 0 when there is none. The kit's own windows are left out:
// BringModalWindowForward looks at those itself.
Window FindOtherProgramsDialogOf(const MessageLoop& loop, Window owner) {
  Display* display = g_x_display.load();
  if (display == nullptr || DisplayLost() || owner == 0) return 0;
  const std::vector<Window> own = OwnWindows(loop);
  const std::vector<NotedDialog> noted = NotedDialogs(owner);
  Window found = 0;
  for (const Window candidate : TopLevelClientWindows(display)) {
    if (DisplayLost()) return 0;
    if (std::find(own.begin(), own.end(), candidate) != own.end()) continue;
    Window transient_for = 0;
    bool dialog = XGetTransientForHint(display, candidate, &transient_for) != 0 && transient_for == owner;
    if (!dialog && !noted.empty()) {
      const pid_t group = ProcessGroupShowing(display, candidate);
      dialog = std::any_of(noted.begin(), noted.end(), [&](const NotedDialog& n) { return n.group == group; });
    }
    if (dialog && ShownOrMinimised(display, candidate)) found = candidate;
  }
  return found;
}

// The connection whose root window's property changes were asked for: the
// window manager's update of its client list then wakes the display's wait.
Display* g_watching_client_list = nullptr;  // display thread only

// Makes the windows of the noted dialogs that are not found yet dialogs of
// their owners, where their programs left that unset. Display thread.
void AdoptNotedDialogs(const MessageLoop& loop) {
  Display* display = g_x_display.load();
  if (display == nullptr || DisplayLost()) return;
  std::vector<NotedDialog> pending = NotedDialogs(0);
  std::erase_if(pending, [](const NotedDialog& n) { return n.found; });
  if (pending.empty()) return;
  const Window root = DefaultRootWindow(display);
  if (g_watching_client_list != display) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, root, &attributes) != 0) {
      XSelectInput(display, root, attributes.your_event_mask | PropertyChangeMask);
      g_watching_client_list = display;
    }
  }
  const std::vector<Window> own = OwnWindows(loop);
  for (const Window candidate : TopLevelClientWindows(display)) {
    if (DisplayLost()) return;
    if (std::find(own.begin(), own.end(), candidate) != own.end()) continue;
    const pid_t group = ProcessGroupShowing(display, candidate);
    for (const NotedDialog& dialog : pending) {
      if (dialog.group != group) continue;
      Window transient_for = 0;
      if (XGetTransientForHint(display, candidate, &transient_for) == 0 || transient_for != dialog.owner) {
        LogFormat("ui: window {:#x} of process group {} made a dialog of {:#x}")(candidate, group, dialog.owner);
        XSetTransientForHint(display, candidate, dialog.owner);
      }
      std::lock_guard lock(g_noted_mutex);
      for (NotedDialog& noted : g_noted) {
        if (noted.owner == dialog.owner && noted.group == dialog.group) noted.found = true;
      }
    }
  }
  XFlush(display);
}

// Raises and focuses another program's window through the window manager,
// as a task bar does: the request stands for the user's own action (the
// press on, or the activation of, the window the dialog disables).
void ActivateOtherProgramsWindow(Window window) {
  Display* display = g_x_display.load();
  if (display == nullptr || DisplayLost()) return;
  constexpr long kSourceUserAction = 2;
  XRaiseWindow(display, window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = kSourceUserAction;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
  XFlush(display);
}

// The window of the kit shown modal over `disabled`: the newest shown
// window it owns, or that window's own modal window while a further one
// disables it in turn. Null when the kit shows none over it; `last_disabled`
// is then the last disabled window of that chain.
WindowImplBase* KitModalWindowOver(MessageLoop& loop, WindowImplBase& disabled, WindowImplBase*& last_disabled) {
  WindowImplBase* modal = &disabled;
  last_disabled = &disabled;
  while (modal != nullptr && !modal->IsWindowEnabled()) {
    last_disabled = modal;
    WindowImplBase* above = nullptr;
    loop.ForEachWindow([&](WindowImplBase& window) {
      if (window.GetOwner() == modal->GetHWND() && window.IsWindowVisible()) above = &window;
    });
    modal = above;
  }
  return modal;
}

// Another program's dialog that keeps `disabled` disabled, where no window
// of the kit is shown modal over it: the folder chooser. 0 when there is none.
Window OtherProgramsDialogOver(MessageLoop& loop, WindowImplBase& disabled) {
  WindowImplBase* last_disabled = nullptr;
  if (KitModalWindowOver(loop, disabled, last_disabled) != nullptr || last_disabled->presenter() == nullptr) return 0;
  return FindOtherProgramsDialogOf(loop, static_cast<Window>(last_disabled->presenter()->native_window()));
}

// Raises and focuses the window shown modal over `disabled`: the kit's
// (KitModalWindowOver), else another program's dialog shown for it.
void BringModalWindowForward(MessageLoop& loop, WindowImplBase& disabled) {
  WindowImplBase* last_disabled = nullptr;
  if (WindowImplBase* modal = KitModalWindowOver(loop, disabled, last_disabled)) {
    if (modal->presenter() != nullptr) modal->presenter()->Raise();
    return;
  }
  if (const Window dialog = OtherProgramsDialogOver(loop, disabled); dialog != 0) ActivateOtherProgramsWindow(dialog);
}

// A window dragged by its caption band. The program moves the window itself
// rather than hand the drag to the window manager: a manager that takes a
// drag over after a short click's release has gone by keeps the window on
// the pointer until the next click. Here the drag lasts exactly while the
// server says the left button is held, whatever order the press, motion
// and release events come in; a disabled window is never dragged.
struct CaptionDrag {
  Uint32 window_id = 0;  // 0: no drag
  int grab_x = 0;        // where the window was taken, in its own pixels
  int grab_y = 0;
};
CaptionDrag g_drag;  // display thread only

// Where the pointer is on the screen, and whether the left button is held
// there now (the server's state, not what the queued events last said).
bool LeftButtonHeld(int& root_x, int& root_y) {
  Display* display = g_x_display.load();
  if (display == nullptr || DisplayLost()) return false;
  Window root = 0;
  Window child = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y,
                    &mask) == False) {
    return false;
  }
  return (mask & Button1Mask) != 0;
}

// A left press at (`x`, `y`) of `window`: starts a drag when it lies in the
// caption band and the button is still held. True when it did.
bool StartCaptionDrag(WindowImplBase& window, Uint32 id, int x, int y) {
  if (!window.IsWindowEnabled() || !window.GetPaintManager().IsCaptionAt(x, y)) return false;
  int root_x = 0;
  int root_y = 0;
  if (!LeftButtonHeld(root_x, root_y)) return false;
  g_drag = CaptionDrag{id, x, y};
  return true;
}

// The pointer moved: the dragged window follows it while the button is
// held and the window may still be dragged; otherwise the drag ends.
void FollowCaptionDrag(MessageLoop& loop) {
  if (g_drag.window_id == 0) return;
  WindowImplBase* window = loop.FindByPresenterId(g_drag.window_id);
  SDL_Window* sdl = SDL_GetWindowFromID(g_drag.window_id);
  int root_x = 0;
  int root_y = 0;
  if (window == nullptr || sdl == nullptr || !window->IsWindowEnabled() || !LeftButtonHeld(root_x, root_y)) {
    g_drag = CaptionDrag{};
    return;
  }
  const int left = root_x - g_drag.grab_x;
  const int top = root_y - g_drag.grab_y;
  const Rect now = window->GetWindowRect();
  if (now.left == left && now.top == top) return;
  if (!TalkToDisplay([&] { SDL_SetWindowPosition(sdl, left, top); })) return;
  // SDL reports no move to where it was asked to put the window itself.
  window->FollowDisplayMove(left, top);
}

// The display's windows end as a close by the system would; each is told
// once. A window made after the loss (headless: the loss came before or
// while it was made) is told at the next pump, so the run never goes on
// without its display.
void AnnounceLostDisplay(MessageLoop& loop) {
  if (!std::exchange(g_lost_announced, true)) LogFormat("ui: the connection to the display was lost; its windows end")();
  loop.ForEachWindow([](WindowImplBase& window) {
    const std::pair<const WindowImplBase*, platform::HWND> told{&window, window.GetHWND()};
    if (std::find(g_told_of_loss.begin(), g_told_of_loss.end(), told) != g_told_of_loss.end()) return;
    // Told only once the message is posted: a window without its handle
    // yet is told at a later pump.
    if (window.PostMessage(WM_ENDSESSION, 1, 0)) g_told_of_loss.push_back(told);
  });
}

}  // namespace

void PumpDisplayEvents(int timeout_ms, MessageLoop& loop) {
  if (!IsDisplayThread()) return;
  if (DisplayLost()) {
    AnnounceLostDisplay(loop);
    // Only the wake is left to wait for.
    if (timeout_ms > 0) WaitForDisplayOrWake(timeout_ms);
    return;
  }
  HandOnPendingClipboardText();
  SDL_Event e;
  int got = PollSdlEvent(&e);
  if (got == 0 && timeout_ms > 0 && !DisplayLost()) {
    WaitForDisplayOrWake(timeout_ms);
    if (!DisplayLost()) got = PollSdlEvent(&e);
  }
  while (got != 0) {
    WindowImplBase* target = nullptr;
    Uint32 id = 0;
    switch (e.type) {
      case SDL_MOUSEMOTION: id = e.motion.windowID; break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: id = e.button.windowID; break;
      case SDL_WINDOWEVENT: id = e.window.windowID; break;
      default: break;
    }
    if (id != 0) target = loop.FindByPresenterId(id);
    if (target != nullptr) {
      if (e.type == SDL_MOUSEMOTION) {
        FollowCaptionDrag(loop);
        target->InjectMouseMove(e.motion.x, e.motion.y);
      } else if (e.type == SDL_MOUSEBUTTONDOWN && !target->IsWindowEnabled()) {
        // The window manager raised and focused the disabled window for the
        // press; the user meant the modal window that disables it.
        BringModalWindowForward(loop, *target);
      } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
        if (!StartCaptionDrag(*target, id, e.button.x, e.button.y)) target->InjectMouseDown(e.button.x, e.button.y);
      } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT) {
        g_drag = CaptionDrag{};
        target->InjectMouseUp(e.button.x, e.button.y);
      } else if (e.type == SDL_WINDOWEVENT) {
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED && !target->IsWindowEnabled()) {
          // A disabled window never keeps the focus, however it got it (a
          // press, the window manager's activation, a restore): the modal
          // window that disables it takes it.
          BringModalWindowForward(loop, *target);
        }
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          // A close asked of a window that another program's dialog
          // disables brings the dialog forward: the window's own close
          // handling would open a second dialog for the window. The kit's
          // own modal windows end with their owner, so a close reaches a
          // window they disable as before.
          const Window dialog = target->IsWindowEnabled() ? 0 : OtherProgramsDialogOver(loop, *target);
          if (dialog != 0) {
            ActivateOtherProgramsWindow(dialog);
          } else {
            (void)target->PostMessage(WM_CLOSE, 0, 0);
          }
        } else if (e.window.event == SDL_WINDOWEVENT_MOVED) {
          target->FollowDisplayMove(e.window.data1, e.window.data2);
        } else if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
          target->GetPaintManager().MouseLeave();
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED) {
          target->GetPaintManager().Invalidate();
          target->Render();
        }
      }
    }
    got = DisplayLost() ? 0 : PollSdlEvent(&e);
  }
  if (DisplayLost()) {
    AnnounceLostDisplay(loop);
  } else {
    HandOnPendingClipboardText();  // text set while this thread waited
    AdoptNotedDialogs(loop);
  }
}

void NoteOtherProgramsDialog(std::uint64_t owner_window, int process_group) {
  {
    std::lock_guard lock(g_noted_mutex);
    g_noted.push_back(NotedDialog{static_cast<Window>(owner_window), static_cast<pid_t>(process_group), false});
  }
  WakeDisplay();
}

bool ForgetOtherProgramsDialog(std::uint64_t owner_window, int process_group) {
  std::lock_guard lock(g_noted_mutex);
  const auto noted = std::find_if(g_noted.begin(), g_noted.end(), [&](const NotedDialog& n) {
    return n.owner == static_cast<Window>(owner_window) && n.group == static_cast<pid_t>(process_group);
  });
  if (noted == g_noted.end()) return false;
  const bool found = noted->found;
  g_noted.erase(noted);
  return found;
}

}  // namespace ui
