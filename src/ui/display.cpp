#include "ui/display.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "ui/message_loop.h"
#include "ui/window_impl_base.h"

namespace ui {
namespace {

std::atomic<bool> g_open{false};
std::atomic<Uint32> g_wake_event{0};

// How a window's buffer reaches the screen. Its pixels are premultiplied
// ARGB32 with a soft shadow and rounded corners that are meant to show the
// desktop through them, as desktop programs on X do:
// - a compositing manager runs (the screen's _NET_WM_CM_S<n> selection has
//   an owner): the window has a 32-bit ARGB visual and the pixels go out as
//   they are; the compositor blends them, shadow included, over the desktop;
// - none runs: the window keeps the screen's visual and is shaped (X Shape
//   extension) to the pixels the buffer covers more than half; the rest,
//   shadow included, is not part of the window, so no black frame shows.
// The choice is made once, when the display opens; a compositor that
// starts or stops later does not change the windows.
//
// The X server's id of the 32-bit TrueColor visual for windows that show
// their alpha; 0 while no compositing manager runs (or it has none).
VisualID FindAlphaVisualWhenComposited() {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return 0;
  const int screen = DefaultScreen(x);
  const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
  VisualID id = 0;
  XVisualInfo info;
  if (XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None &&
      XMatchVisualInfo(x, screen, 32, TrueColor, &info) != 0) {
    id = info.visualid;
  }
  XCloseDisplay(x);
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

class SdlPresenter : public Presenter {
 public:
  SdlPresenter(WindowImplBase* owner, SDL_Window* window) : owner_(owner), window_(window) {
    SDL_SetWindowHitTest(window_, &SdlPresenter::HitTest, this);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11) {
      x_display_ = info.info.x11.display;
      x_window_ = info.info.x11.window;
      XWindowAttributes attributes;
      shaped_ = XGetWindowAttributes(x_display_, x_window_, &attributes) != 0 && attributes.depth != 32;
      // Until the first picture the shaped window shows nothing at all.
      if (shaped_) XShapeCombineRectangles(x_display_, x_window_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
  }
  ~SdlPresenter() override { SDL_DestroyWindow(window_); }

  void Show(bool show) override {
    if (show) {
      SDL_ShowWindow(window_);
      SDL_RaiseWindow(window_);
    } else {
      SDL_HideWindow(window_);
    }
  }
  void Minimize() override { SDL_MinimizeWindow(window_); }
  void Raise() override {
    SDL_RestoreWindow(window_);
    SDL_RaiseWindow(window_);
  }
  void SetIcon(const IconImage& icon) override {
    if (icon.width <= 0 || icon.height <= 0 || icon.argb.size() != static_cast<size_t>(icon.width) * icon.height) {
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
    SDL_SetWindowPosition(window_, r.left, r.top);
    SDL_SetWindowSize(window_, r.width(), r.height());
  }
  void Present(cairo_surface_t* buffer, const Rect&) override {
    SDL_Surface* target = SDL_GetWindowSurface(window_);
    if (target == nullptr) return;
    cairo_surface_flush(buffer);
    const int w = std::min(cairo_image_surface_get_width(buffer), target->w);
    const int h = std::min(cairo_image_surface_get_height(buffer), target->h);
    if (shaped_) Shape(buffer, w, h);
    // The premultiplied pixels go out as they are: a 32-bit window hands
    // them to the compositor, a shaped one shows only its covered part.
    SDL_LockSurface(target);
    SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_ARGB8888, cairo_image_surface_get_data(buffer),
                      cairo_image_surface_get_stride(buffer), target->format->format, target->pixels, target->pitch);
    SDL_UnlockSurface(target);
    SDL_UpdateWindowSurface(window_);
  }
  std::uint32_t id() const override { return SDL_GetWindowID(window_); }
  std::uint64_t native_window() const override { return static_cast<std::uint64_t>(x_window_); }

 private:
  // A press in the caption band, off the buttons, drags the window.
  static SDL_HitTestResult HitTest(SDL_Window*, const SDL_Point* point, void* data) {
    auto* self = static_cast<SdlPresenter*>(data);
    return self->owner_->GetPaintManager().IsCaptionAt(point->x, point->y) ? SDL_HITTEST_DRAGGABLE
                                                                          : SDL_HITTEST_NORMAL;
  }

  // A new shape only when the covered pixels changed: each one makes the
  // server expose the window again.
  void Shape(cairo_surface_t* buffer, int width, int height) {
    std::vector<XRectangle> rects = CoveredRectangles(buffer, width, height);
    if (SameRectangles(rects, shape_)) return;
    shape_ = std::move(rects);
    XShapeCombineRectangles(x_display_, x_window_, ShapeBounding, 0, 0, shape_.data(), static_cast<int>(shape_.size()),
                            ShapeSet, Unsorted);
  }

  WindowImplBase* owner_;
  SDL_Window* window_;
  Display* x_display_ = nullptr;  // SDL's connection
  Window x_window_ = 0;
  bool shaped_ = false;
  std::vector<XRectangle> shape_;  // the shape last set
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
  // The click that brings the window forward also acts, as on Windows; SDL
  // drops a press that comes within 10 ms of the window gaining focus.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The buffer goes to the X server as an image (shared memory when it can);
  // no GL renderer (and no GL driver loaded) stands in between.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  const VisualID alpha_visual = FindAlphaVisualWhenComposited();
  SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, alpha_visual != 0 ? std::to_string(alpha_visual).c_str() : "");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    LogFormat("ui: no display ({}); windows run headless")(SDL_GetError());
    return false;
  }
  g_wake_event.store(SDL_RegisterEvents(1));
  g_open.store(true);
  return true;
}

void CloseDisplay() {
  if (!g_open.exchange(false)) return;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool IsDisplayOpen() { return g_open.load(); }

std::unique_ptr<Presenter> CreatePresenter(WindowImplBase* window, std::string_view title, const Rect& rect) {
  if (!g_open.load()) return nullptr;
  const std::string text(title);
  SDL_Window* sdl = SDL_CreateWindow(text.c_str(), rect.left, rect.top, std::max(rect.width(), 1),
                                     std::max(rect.height(), 1), SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
  if (sdl == nullptr) {
    LogFormat("ui: display window not made ({}); the window runs headless")(SDL_GetError());
    return nullptr;
  }
  return std::make_unique<SdlPresenter>(window, sdl);
}

Rect GetWorkArea(const Rect& window_rect) {
  if (!g_open.load()) return kHeadlessWorkArea;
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
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(display, &usable) != 0) {
    LogFormat("ui: no usable bounds of display {} ({})")(display, SDL_GetError());
    return kHeadlessWorkArea;
  }
  return Rect{usable.x, usable.y, usable.x + usable.w, usable.y + usable.h};
}

void WakeDisplay() {
  const Uint32 type = g_wake_event.load();
  if (!g_open.load() || type == 0 || type == static_cast<Uint32>(-1)) return;
  SDL_Event e{};
  e.type = type;
  SDL_PushEvent(&e);
}

void PumpDisplayEvents(int timeout_ms, MessageLoop& loop) {
  if (!g_open.load()) return;
  SDL_Event e;
  int got = timeout_ms > 0 ? SDL_WaitEventTimeout(&e, timeout_ms) : SDL_PollEvent(&e);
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
        target->InjectMouseMove(e.motion.x, e.motion.y);
      } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
        if (target->IsWindowEnabled()) target->InjectMouseDown(e.button.x, e.button.y);
      } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT) {
        target->InjectMouseUp(e.button.x, e.button.y);
      } else if (e.type == SDL_WINDOWEVENT) {
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          (void)target->PostMessage(WM_CLOSE, 0, 0);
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
    got = SDL_PollEvent(&e);
  }
}

}  // namespace ui
