// The same window on a real X display (an Xvfb of the test's own): the
// pixels the X server holds for the window are those of its buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/private_display.h"
#include "support/temp_dir.h"
#include "support/test_skin.h"
#include "test_window.h"
#include "ui/display.h"
#include "ui/message_loop.h"
#include "ui/presenter.h"

// Xlib's macros clash with other headers' names; it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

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

// The kit's display opened on an Xvfb of the test's own, with the test skin.
class UiDisplay : public testing::Test {
 protected:
  void SetUp() override {
    if (test_support::RunCommand("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
    server_.emplace("-screen 0 800x600x24");
    ASSERT_FALSE(server_->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server_->name().c_str(), 1);
    ui_test::LoadTestSkin(dir_.path());
    ASSERT_TRUE(ui::OpenDisplay());
  }

  // Makes `window` at (20, 30), 320 by 260, and shows it on the display.
  static void CreateShown(ui_test::TestWindow& window, const char* title) {
    ASSERT_TRUE(window.Create(nullptr, title, ui::Rect{20, 30, 340, 290})) << window.GetCreateError();
    ASSERT_NE(window.presenter(), nullptr);
    window.ShowWindow(true);
  }

  std::optional<test_support::PrivateDisplay> server_;
  test_support::TempDir dir_{"ui-display"};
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

// The X server goes away (a logout, a crashed session) while a window and
// a modal card over it are shown and another thread keeps posting to the
// window: the process lives on, each window gets WM_ENDSESSION and ends as
// a system close (0) without OnClose, and the kit never talks to the server
// again, not even when the display is closed.
TEST_F(UiDisplay, AServerThatGoesAwayEndsTheWindowsNotTheProcess) {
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
      EXPECT_EQ(ends, 1);
    }
  }
  ui::CloseDisplay();
}

}  // namespace
