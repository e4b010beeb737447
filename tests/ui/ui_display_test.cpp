// The same window on a real X display (an Xvfb of the test's own): the
// pixels the X server holds for the window are those of its buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/display.h"
#include "support/child_process.h"
#include "support/private_display.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/test_skin.h"
#include "support/wait_for.h"
#include "test_window.h"
#include "ui/button.h"
#include "ui/display.h"
#include "ui/message_loop.h"
#include "ui/presenter.h"

// Xlib's macros clash with other headers' names; it comes last.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace {

using Picture = test_support::PrivateDisplay::Picture;

constexpr std::uint32_t kDesktopRgb = 0x5B7EA4;

// Pixels of the window whose RGB differs from the buffer's (premultiplied
// values: what a layered window shows over black); -1 when the window
// cannot be read.
int DifferingPixels(Display* x, unsigned long window, cairo_surface_t* buffer) {
  cairo_surface_flush(buffer);
  const int w = cairo_image_surface_get_width(buffer);
  const int h = cairo_image_surface_get_height(buffer);
  XImage* image = XGetImage(x, window, 0, 0, w, h, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  const unsigned char* data = cairo_image_surface_get_data(buffer);
  const int stride = cairo_image_surface_get_stride(buffer);
  int differing = 0;
  for (int y = 0; y < h; ++y) {
    for (int px = 0; px < w; ++px) {
      const std::uint32_t want = *reinterpret_cast<const std::uint32_t*>(data + y * stride + px * 4) & 0xFFFFFF;
      const std::uint32_t got = static_cast<std::uint32_t>(XGetPixel(image, px, y)) & 0xFFFFFF;
      if (want != got) ++differing;
    }
  }
  XDestroyImage(image);
  return differing;
}

// While it lives the kit shows its windows (test skin) on `server`.
class KitOnDisplay {
 public:
  explicit KitOnDisplay(const test_support::PrivateDisplay& server) {
    setenv("DISPLAY", server.name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus().c_str(), 1);
    ui_test::LoadTestSkin(dir_.path());
    opened_ = ui::OpenDisplay();
  }
  ~KitOnDisplay() {
    ui::CloseDisplay();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  KitOnDisplay(const KitOnDisplay&) = delete;
  KitOnDisplay& operator=(const KitOnDisplay&) = delete;
  [[nodiscard]] bool opened() const { return opened_; }

 private:
  test_support::TempDir dir_{"ui-display"};
  bool opened_ = false;
};

// The kit's display opened on an Xvfb of the test's own, with the test skin.
class UiDisplay : public testing::Test {
 protected:
  void SetUp() override {
    if (test_support::RunCommand("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
    server_.emplace("-screen 0 800x600x24");
    ASSERT_FALSE(server_->name().empty()) << "Xvfb did not start";
    kit_.emplace(*server_);
    ASSERT_TRUE(kit_->opened());
  }

  // Makes `window` at (20, 30), 320 by 260, and shows it on the display.
  static void CreateShown(ui_test::TestWindow& window, const char* title) {
    ASSERT_TRUE(window.Create(nullptr, title, ui::Rect{20, 30, 340, 290})) << window.GetCreateError();
    ASSERT_NE(window.presenter(), nullptr);
    window.ShowWindow(true);
  }

  // SDL's connection to the server, the one that shows `window`; null
  // when SDL names none.
  static Display* SdlConnection(ui_test::TestWindow& window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(SDL_GetWindowFromID(window.presenter()->id()), &info)) return nullptr;
    return info.info.x11.display;
  }

  std::optional<test_support::PrivateDisplay> server_;
  std::optional<KitOnDisplay> kit_;
};

TEST_F(UiDisplay, WindowUnderXvfbShowsTheBuffersPixels) {
  test_support::PrivateDisplay& server = *server_;
  {
    ui_test::TestWindow window;
    ASSERT_NO_FATAL_FAILURE(CreateShown(window, "on display"));
    Display* x = XOpenDisplay(server.name().c_str());
    ASSERT_NE(x, nullptr);
    const unsigned long native = window.presenter()->native_window();
    ASSERT_NE(native, 0u);
    int differing = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      ui::MessageLoop::ForThisThread().RunPending();
      differing = DifferingPixels(x, native, window.GetPaintManager().surface());
      if (differing == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(differing, 0);
    // A change repaints on the display as in the buffer.
    window.GetPaintManager().FindControl("ok_btn")->SetText("Go");
    ui::MessageLoop::ForThisThread().RunPending();
    differing = -1;
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < again) {
      ui::MessageLoop::ForThisThread().RunPending();
      differing = DifferingPixels(x, native, window.GetPaintManager().surface());
      if (differing == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(differing, 0);
    // Input from the X server reaches the handler through the display's
    // event queue: a press and release on the button.
    const ui::Rect button = window.GetPaintManager().FindControl("ok_btn")->GetPos();
    {
      // The pointer comes in first, as a real one does.
      XEvent enter{};
      enter.xcrossing.type = EnterNotify;
      enter.xcrossing.display = x;
      enter.xcrossing.window = native;
      enter.xcrossing.root = DefaultRootWindow(x);
      enter.xcrossing.x = button.left + button.width() / 2;
      enter.xcrossing.y = button.top + button.height() / 2;
      enter.xcrossing.mode = NotifyNormal;
      enter.xcrossing.same_screen = True;
      XSendEvent(x, native, True, EnterWindowMask, &enter);
      XEvent motion{};
      motion.xmotion.type = MotionNotify;
      motion.xmotion.display = x;
      motion.xmotion.window = native;
      motion.xmotion.root = DefaultRootWindow(x);
      motion.xmotion.x = enter.xcrossing.x;
      motion.xmotion.y = enter.xcrossing.y;
      motion.xmotion.same_screen = True;
      XSendEvent(x, native, True, PointerMotionMask, &motion);
    }
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent event{};
      event.xbutton.type = type;
      event.xbutton.display = x;
      event.xbutton.window = native;
      event.xbutton.root = DefaultRootWindow(x);
      event.xbutton.x = button.left + button.width() / 2;
      event.xbutton.y = button.top + button.height() / 2;
      event.xbutton.button = Button1;
      event.xbutton.same_screen = True;
      XSendEvent(x, native, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }
    XFlush(x);
    const auto clicked_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto clicked = [&] {
      for (const auto& n : window.notifications) {
        if (n.type == "click" && n.sender == "ok_btn") return true;
      }
      return false;
    };
    while (!clicked() && std::chrono::steady_clock::now() < clicked_by) {
      ui::MessageLoop::ForThisThread().RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(clicked());
    XCloseDisplay(x);
  }
  ui::CloseDisplay();
}

// A request on the kit's connection that the server refuses, as SDL's ask
// about the frame a window manager has just destroyed around a window it
// let go of, ends neither the process nor the window: the window goes on
// showing its buffer's changes.
TEST_F(UiDisplay, ARefusedRequestEndsNeitherTheProcessNorTheWindow) {
  {
    ui_test::TestWindow window;
    ASSERT_NO_FATAL_FAILURE(CreateShown(window, "refused"));
    ui::MessageLoop::ForThisThread().RunPending();
    Display* sdl_connection = SdlConnection(window);
    ASSERT_NE(sdl_connection, nullptr);

    // A window of another client, gone before the kit asks about it.
    Display* x = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(x, nullptr);
    const Window gone = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x, gone);
    XSync(x, False);
    int left = 0;
    int top = 0;
    Window child = 0;
    EXPECT_EQ(XTranslateCoordinates(sdl_connection, gone, DefaultRootWindow(sdl_connection), 0, 0, &left, &top, &child),
              False);
    XSync(sdl_connection, False);

    ASSERT_TRUE(window.IsAlive());
    window.GetPaintManager().FindControl("ok_btn")->SetText("Go");
    const unsigned long native = window.presenter()->native_window();
    int differing = -1;
    EXPECT_TRUE(test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      differing = DifferingPixels(x, native, window.GetPaintManager().surface());
      return differing == 0;
    })) << differing << " pixels differ";
    XCloseDisplay(x);
  }
  ui::CloseDisplay();
}

// Only the display's thread talks to the X server: a window made on another
// thread while the display is open runs headless (no display window), and
// that thread's loop still serves its posted messages and timers without
// pumping the display.
TEST_F(UiDisplay, AWindowOfAnotherThreadRunsHeadless) {
  bool had_presenter = true;
  bool on_display_thread = true;
  ui::Rect work_area;
  std::vector<ui::UINT> seen;
  std::thread other([&] {
    on_display_thread = ui::IsDisplayThread();
    ui_test::TestWindow window;
    ASSERT_TRUE(window.Create(nullptr, "other thread", ui::Rect{20, 30, 340, 290})) << window.GetCreateError();
    had_presenter = window.presenter() != nullptr;
    work_area = ui::GetWorkArea(ui::Rect{20, 30, 340, 290});
    window.ShowWindow(true);
    (void)window.PostMessage(platform::WM_USER + 3);
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDefaultWaitMs;
    ui::MessageLoop::ForThisThread().RunUntil(
        [&] { return !window.messages.empty() || std::chrono::steady_clock::now() > deadline; });
    for (const ui_test::SeenMessage& m : window.messages) seen.push_back(m.message);
  });
  other.join();
  EXPECT_FALSE(on_display_thread);
  EXPECT_TRUE(ui::IsDisplayThread());
  EXPECT_FALSE(had_presenter);
  EXPECT_EQ(work_area, ui::kHeadlessWorkArea);
  EXPECT_EQ(seen, std::vector<ui::UINT>{platform::WM_USER + 3});
}

// The X server goes away (a logout, a crashed session) while a window and
// a modal card over it are shown and another thread keeps posting to the
// window: the process lives on, each window gets WM_ENDSESSION and ends as
// a system close (0) without OnClose, and the kit never talks to the server
// again, not even when the display is closed.
TEST_F(UiDisplay, AServerThatGoesAwayEndsTheWindowsNotTheProcess) {
  // A lost display stays lost for the process's life.
  if (!test_support::RunsAlone()) return;
  test_support::PrivateDisplay& server = *server_;
  {
    ui_test::TestWindow owner;
    ASSERT_NO_FATAL_FAILURE(CreateShown(owner, "owner"));
    ui_test::TestWindow card;
    ASSERT_TRUE(card.Create(owner.GetHWND(), "card", ui::Rect{60, 70, 300, 250})) << card.GetCreateError();
    // What another thread posts wakes the display's thread all along.
    std::atomic<bool> stop_posting{false};
    std::thread poster([&] {
      while (!stop_posting.load()) {
        (void)owner.PostMessage(platform::WM_USER + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    card.on_message = [&](ui::UINT message, ui::WPARAM) {
      // The card's loop runs: now the server goes.
      if (message == platform::WM_USER + 2) server.Kill();
    };
    (void)card.PostMessage(platform::WM_USER + 2);
    const int result = card.ShowModal();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(card.IsAlive());
    ui::MessageLoop::ForThisThread().RunUntil([&] { return !owner.IsAlive(); });
    stop_posting = true;
    poster.join();
    for (const ui_test::TestWindow* window : {&owner, &card}) {
      EXPECT_EQ(window->close_requests, 0);
      EXPECT_EQ(window->GetCloseResult(), 0);
      int ends = 0;
      for (const ui_test::SeenMessage& m : window->messages) ends += m.message == ui::WM_ENDSESSION ? 1 : 0;
      // The card ends by its own message or, when the owner's came first,
      // with the owner: the same end either way.
      if (window == &owner) {
        EXPECT_EQ(ends, 1);
      } else {
        EXPECT_LE(ends, 1);
      }
    }
  }
  ui::CloseDisplay();
}

// The server goes away while nothing of the kit talks to it, and the
// display is closed next (as at the program's shut-down): SDL's connections
// meet the broken socket as they close, and the close ends without ending
// the process.
TEST_F(UiDisplay, AServerGoneUnnoticedEndsTheDisplaysCloseNotTheProcess) {
  // A lost display stays lost for the process's life.
  if (!test_support::RunsAlone()) return;
  {
    ui_test::TestWindow window;
    ASSERT_NO_FATAL_FAILURE(CreateShown(window, "closing"));
    ui::MessageLoop::ForThisThread().RunPending();
  }
  server_->Kill();
  ui::CloseDisplay();
  EXPECT_FALSE(ui::IsDisplayOpen());
}

// Whether `event` is a property change; counts it in `arg` (an int) and
// leaves it in Xlib's queue.
Bool NotePropertyChange(Display*, XEvent* event, XPointer arg) {
  if (event->type == PropertyNotify) ++*reinterpret_cast<int*>(arg);
  return False;
}

// The server goes away while SDL's connection holds events it has read and
// not handled yet: here a property change of the screen's root window (as
// a window manager makes them all along), which SDL would look up by its
// atom's name, asking the server that is gone. None of the lost display's
// events is handled, and the window ends as in the test above; the process
// lives on.
TEST_F(UiDisplay, EventsReadBeforeTheServerWentAreNotHandled) {
  // A lost display stays lost for the process's life.
  if (!test_support::RunsAlone()) return;
  {
    ui_test::TestWindow window;
    ASSERT_NO_FATAL_FAILURE(CreateShown(window, "property"));
    ui::MessageLoop::ForThisThread().RunPending();
    Display* sdl_connection = SdlConnection(window);
    ASSERT_NE(sdl_connection, nullptr);

    Display* x = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(x, nullptr);
    const unsigned char value = '1';
    XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "TEST_PROPERTY", False), XA_STRING, 8, PropModeReplace,
                    &value, 1);
    XSync(x, False);
    XCloseDisplay(x);
    // The change is read into Xlib's queue of SDL's connection, unhandled.
    int changes = 0;
    ASSERT_TRUE(test_support::WaitFor([&] {
      XEvent unused;
      (void)XCheckIfEvent(sdl_connection, &unused, &NotePropertyChange, reinterpret_cast<XPointer>(&changes));
      return changes > 0;
    }));
    server_->Kill();
    // SDL's socket shows the server's end.
    ASSERT_TRUE(test_support::WaitFor([&] {
      pollfd end{ConnectionNumber(sdl_connection), POLLRDHUP, 0};
      return poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP)) != 0;
    }));
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDefaultWaitMs;
    ui::MessageLoop::ForThisThread().RunUntil(
        [&] { return !window.IsAlive() || std::chrono::steady_clock::now() > deadline; });
    EXPECT_FALSE(window.IsAlive());
    EXPECT_EQ(window.close_requests, 0);
    int ends = 0;
    for (const ui_test::SeenMessage& m : window.messages) ends += m.message == ui::WM_ENDSESSION ? 1 : 0;
    EXPECT_EQ(ends, 1);
  }
  ui::CloseDisplay();
}

// A stop's check lets go of a display that does not answer only where the
// process holds connections to it. A display never opened, or given up when
// it did not answer at its opening (the run went on headless), is not asked
// again: the check ends at once, with no probe that could hold the way out
// up to the probe's limit longer.
TEST(UiDisplayGivenUp, AStopsCheckAsksNothingOfADisplayNeverOpenedOrGivenUp) {
  // The kit's display and the platform's record of displays given up are
  // the process's.
  if (!test_support::RunsAlone()) return;
  test_support::PrivateDisplay server;
  ASSERT_FALSE(server.name().empty());
  ASSERT_TRUE(server.Stop());
  const test_support::ScopedSetting display("DISPLAY", server.name());
  EXPECT_FALSE(ui::LetGoOfSilentDisplay());
  EXPECT_FALSE(ui::OpenDisplay());
  EXPECT_FALSE(ui::IsDisplayOpen());
  EXPECT_FALSE(ui::LetGoOfSilentDisplay());
}

// A server that resets when its last client leaves (as one that xvfb-run
// starts) refuses the connections that come while it resets. The screen's
// facts are read first, as start-up reads them, and the display is opened
// right after: every opening shows its window.
TEST(UiDisplayOnABareServer, EveryOpeningShowsItsWindow) {
  if (test_support::RunCommand("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
  constexpr int kOpenings = 20;
  for (int opening = 0; opening < kOpenings; ++opening) {
    SCOPED_TRACE(opening);
    test_support::PrivateDisplay server("-screen 0 800x600x24",
                                        test_support::PrivateDisplay::Reset::kWhenLastClientLeaves);
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.name().c_str(), 1);
    platform::ReleaseDC(nullptr, platform::GetDC(nullptr));
    KitOnDisplay kit(server);
    ASSERT_TRUE(kit.opened());
    ui_test::TestWindow window;
    ASSERT_TRUE(window.Create(nullptr, "bare", ui::Rect{20, 30, 340, 290})) << window.GetCreateError();
    ASSERT_NE(window.presenter(), nullptr);
    window.ShowWindow(true);
    EXPECT_EQ(server.Query("xwininfo -id " + std::to_string(window.presenter()->native_window()) +
                           " 2>/dev/null | grep -c 'Map State: IsViewable'"),
              "1\n");
  }
  unsetenv("DISPLAY");
}

// A window manager that takes every map request and never answers it, as
// a hung one does: no window of the display is mapped while it runs.
class UnansweringWindowManager {
 public:
  explicit UnansweringWindowManager(const std::string& display_name) : x_(XOpenDisplay(display_name.c_str())) {
    if (x_ == nullptr) return;
    // The server may go while it runs; its connection then just ends.
    XSetIOErrorExitHandler(x_, [](Display*, void*) {}, nullptr);
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureRedirectMask);
    XSync(x_, False);
  }
  ~UnansweringWindowManager() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  UnansweringWindowManager(const UnansweringWindowManager&) = delete;
  UnansweringWindowManager& operator=(const UnansweringWindowManager&) = delete;
  [[nodiscard]] bool running() const { return x_ != nullptr; }

  // Waits until a window asked to be mapped; false when none did in time.
  bool WaitForMapRequest() {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDefaultWaitMs;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == MapRequest) return true;
      }
      pollfd fd{ConnectionNumber(x_), POLLIN, 0};
      (void)poll(&fd, 1, 100);
    }
    return false;
  }

 private:
  Display* x_;
};

// A window is shown while the window manager never maps it: the show ends
// on its own and the window's thread goes on, whether the server then
// stays or goes at that moment (the window then ends as at a logout).
class UiDisplayUnansweredMap : public UiDisplay, public testing::WithParamInterface<bool> {};

TEST_P(UiDisplayUnansweredMap, TheShowEndsAndTheWindowLivesOnOrEnds) {
  const bool server_goes = GetParam();
  // A lost display stays lost for the process's life.
  if (server_goes && !test_support::RunsAlone()) return;
  UnansweringWindowManager manager(server_->name());
  ASSERT_TRUE(manager.running());
  {
    ui_test::TestWindow window;
    ASSERT_TRUE(window.Create(nullptr, "unmapped", ui::Rect{20, 30, 340, 290})) << window.GetCreateError();
    bool map_requested = false;
    std::thread watcher([&] {
      map_requested = manager.WaitForMapRequest();
      if (map_requested && server_goes) server_->Kill();
    });
    window.ShowWindow(true);
    watcher.join();
    EXPECT_TRUE(map_requested);
    (void)window.PostMessage(platform::WM_USER + 4);
    // Bounded: a window that hangs fails the test instead of holding it.
    EXPECT_TRUE(test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      if (server_goes) return !window.IsAlive();
      return std::any_of(window.messages.begin(), window.messages.end(),
                         [](const ui_test::SeenMessage& m) { return m.message == platform::WM_USER + 4; });
    })) << (server_goes ? "the window did not end with its server" : "the window's thread did not go on");
    int ends = 0;
    for (const ui_test::SeenMessage& m : window.messages) ends += m.message == ui::WM_ENDSESSION ? 1 : 0;
    EXPECT_EQ(ends, server_goes ? 1 : 0);
  }
  ui::CloseDisplay();
}

INSTANTIATE_TEST_SUITE_P(ServerStaysOrGoes, UiDisplayUnansweredMap, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ServerGoesDuringTheShow" : "ServerStays";
                         });

// ---- the window on a desktop --------------------------------------------

// A window as the program's are: a card with cut corners inside a margin
// that is transparent but for a band of shadow (black at alpha 0x33, the
// program's shadow colour) along the card.
constexpr int kMarginPx = 12;
constexpr int kShadowBandPx = 6;
constexpr int kCutCornerPx = 6;

void CardWithShadow(std::uint8_t* pixels, int width, int height, int stride, const ui::Rect&, const ui::Rect&,
                    void*) {
  constexpr std::uint32_t kShadow = 0x33000000;
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      // How far outside the card the pixel lies (0 inside).
      const int out = std::max({kMarginPx - x, x - (width - 1 - kMarginPx), kMarginPx - y,
                                y - (height - 1 - kMarginPx), 0});
      const bool corner = (x - kMarginPx < kCutCornerPx || width - 1 - kMarginPx - x < kCutCornerPx) &&
                          (y - kMarginPx < kCutCornerPx || height - 1 - kMarginPx - y < kCutCornerPx);
      if (out > 0) {
        row[x] = out <= kShadowBandPx ? kShadow : 0;
      } else if (corner) {
        row[x] = 0;
      }
    }
  }
}

// What the screen shows at points of the window at `r`, with and without
// a compositing manager.
struct DesktopView {
  std::uint32_t outside;     // window corner, fully transparent
  std::uint32_t cut_corner;  // inside the card's bounds, cut away
  std::uint32_t shadow;      // in the shadow band above the card
  std::uint32_t card;        // the card's middle
};

DesktopView Look(const Picture& picture, const ui::Rect& r) {
  const auto at = [&](int x, int y) {
    return picture.Contains(r.left + x, r.top + y) ? picture.At(r.left + x, r.top + y) : 0xFFFFFFFFu;
  };
  return DesktopView{at(1, 1), at(kMarginPx, kMarginPx), at(r.width() / 2, kMarginPx - 2),
                     at(r.width() / 2, r.height() / 2)};
}

class UiDesktop : public testing::TestWithParam<bool> {};

// The pixels the buffer leaves transparent show the desktop, never black:
// with a compositing manager the window blends its buffer (the shadow
// darkens the desktop a little), without one it is shaped to its card.
TEST_P(UiDesktop, TheDesktopShowsAroundTheCard) {
  const bool composited = GetParam();
  test_support::PrivateDisplay server("-screen 0 800x600x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.PaintDesktop(kDesktopRgb));
  if (composited) {
    ASSERT_TRUE(server.StartCompositor()) << "xcompmgr (scripts/packages/test_tools.txt)";
  }
  KitOnDisplay kit(server);
  ASSERT_TRUE(kit.opened());
  {
    ui_test::TestWindow window;
    ASSERT_TRUE(window.Create(nullptr, "card", ui::Rect{100, 80, 420, 340})) << window.GetCreateError();
    window.GetPaintManager().SetPostRenderHook(&CardWithShadow, nullptr);
    window.ShowWindow(true);
    const ui::Rect r = window.GetWindowRect();
    DesktopView view{};
    const auto shown = [&] {
      ui::MessageLoop::ForThisThread().RunPending();
      view = Look(server.TakePicture(), r);
      return view.card == 0xF4F6FA && view.outside == kDesktopRgb && view.cut_corner == kDesktopRgb &&
             (composited ? test_support::IsShadowOver(kDesktopRgb, view.shadow) : view.shadow == kDesktopRgb);
    };
    EXPECT_TRUE(test_support::WaitFor(shown)) << std::hex << "card " << view.card << ", outside " << view.outside
                                              << ", cut corner " << view.cut_corner << ", shadow " << view.shadow;
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCompositor, UiDesktop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Composited" : "Shaped";
                         });

// A window moved on the display (as a drag or a window manager does) stays
// where it was put: a resize keeps that corner and an owned window centres
// on the new place.
TEST(UiDisplayMoves, MovedWindowKeepsItsPlace) {
  test_support::PrivateDisplay server("-screen 0 1024x768x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  KitOnDisplay kit(server);
  ASSERT_TRUE(kit.opened());
  {
    ui_test::TestWindow window;
    ASSERT_TRUE(window.Create(nullptr, "moved", ui::Rect{20, 30, 340, 290})) << window.GetCreateError();
    window.ShowWindow(true);
    ASSERT_NE(window.presenter(), nullptr) << "the window is not on the display";
    const unsigned long native = window.presenter()->native_window();
    ASSERT_EQ(server.Query("xdotool windowmove " + std::to_string(native) + " 400 300 && echo moved"), "moved\n");
    const auto at = [&](int left, int top) {
      return test_support::WaitFor([&] {
        ui::MessageLoop::ForThisThread().RunPending();
        const ui::Rect r = window.GetWindowRect();
        return server.WindowPosition(native) == std::make_pair(left, top) && r.left == left && r.top == top;
      });
    };
    EXPECT_TRUE(at(400, 300)) << window.GetWindowRect().left << "," << window.GetWindowRect().top;

    window.ResizeClient(360, 300);
    EXPECT_EQ(window.GetWindowRect(), (ui::Rect{400, 300, 760, 600}));
    EXPECT_TRUE(at(400, 300)) << window.GetWindowRect().left << "," << window.GetWindowRect().top;

    ui_test::TestWindow owned;
    ASSERT_TRUE(owned.Create(window.GetHWND(), "owned", ui::Rect{0, 0, 100, 60})) << owned.GetCreateError();
    owned.CenterWindow();
    EXPECT_EQ(owned.GetWindowRect(), (ui::Rect{530, 420, 630, 480}));
  }
}

// A window is dragged by its caption band exactly while the left button is
// held, on a desktop with a window manager. A quick click there (12 ms, as
// xdotool clicks) leaves the window where it is: the pointer then moves on
// over the window's button, which the window shows hot, and the window has
// not followed. A drag with the button held moves it, and the release ends
// that drag.
TEST(UiDisplayMoves, TheCaptionDragsOnlyWhileTheButtonIsHeld) {
  test_support::PrivateDisplay server("-screen 0 1024x768x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  KitOnDisplay kit(server);
  ASSERT_TRUE(kit.opened());
  {
    ui_test::TestWindow window;
    ASSERT_TRUE(window.Create(nullptr, "dragged", ui::Rect{100, 80, 420, 340})) << window.GetCreateError();
    window.ShowWindow(true);
    window.Render();
    const unsigned long native = window.presenter()->native_window();
    // Where the window is, as the server and the window itself say.
    const auto placed = [&] {
      ui::MessageLoop::ForThisThread().RunPending();
      const ui::Rect r = window.GetWindowRect();
      return server.WindowPosition(native) == std::make_pair(r.left, r.top);
    };
    ASSERT_TRUE(test_support::WaitFor(placed));
    const ui::Rect start = window.GetWindowRect();
    const auto pointer = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };

    constexpr int kGrabX = 200;
    constexpr int kGrabY = 4;
    ASSERT_TRUE(window.GetPaintManager().IsCaptionAt(kGrabX, kGrabY));
    auto* ok = window.GetPaintManager().FindControlAs<ui::Button>("ok_btn");
    ASSERT_NE(ok, nullptr);
    const ui::Rect ok_rect = ok->GetPos();
    const int ok_x = ok_rect.left + ok_rect.width() / 2;
    const int ok_y = ok_rect.top + ok_rect.height() / 2;
    const auto pointer_on_ok_seen = [&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return (ok->GetButtonState() & ui::kStateHot) != 0;
    };

    // The pointer goes on to the button step by step, the window's events
    // handled between the steps, as a user's hand moves on after a click.
    server.Query("xdotool mousemove " + pointer(start.left + kGrabX, start.top + kGrabY) + " click 1");
    constexpr int kSteps = 20;
    int step = 0;
    EXPECT_TRUE(test_support::WaitFor([&] {
      step = std::min(step + 1, kSteps);
      const int x = kGrabX + (ok_x - kGrabX) * step / kSteps;
      const int y = kGrabY + (ok_y - kGrabY) * step / kSteps;
      server.Query("xdotool mousemove " + pointer(start.left + x, start.top + y));
      return pointer_on_ok_seen();
    })) << "the window followed the pointer";
    EXPECT_EQ(server.WindowPosition(native), std::make_pair(start.left, start.top));
    EXPECT_EQ(window.GetWindowRect(), start);

    // Held, the button drags the window along (the pointer is moved until
    // it has); released, the window stays as the pointer moves on.
    server.Query("xdotool mousemove " + pointer(start.left + kGrabX, start.top + kGrabY) + " mousedown 1");
    const int left = start.left + 90;
    const int top = start.top + 70;
    const bool dragged = test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      server.Query("xdotool mousemove " + pointer(left + kGrabX + 1, top + kGrabY) + " mousemove " +
                   pointer(left + kGrabX, top + kGrabY));
      return server.WindowPosition(native) == std::make_pair(left, top);
    });
    server.Query("xdotool mouseup 1");
    EXPECT_TRUE(dragged);
    server.Query("xdotool mousemove " + pointer(left + ok_x, top + ok_y));
    EXPECT_TRUE(test_support::WaitFor(pointer_on_ok_seen)) << "the window followed the pointer";
    EXPECT_TRUE(test_support::WaitFor(placed));
    EXPECT_EQ(window.GetWindowRect().left, left);
    EXPECT_EQ(window.GetWindowRect().top, top);
  }
}

}  // namespace
