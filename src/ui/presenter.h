#pragma once
// What shows a window's buffer on a display. Without a display a window
// has no presenter and is drawn only into its buffer.
//
// Threads: the window's thread (which is the display's thread).
#include <cairo.h>

#include <cstdint>

#include "ui/geometry.h"
#include "ui/window_icon.h"

namespace ui {

// Where the window manager keeps a window among the others. A window above
// the others stays over every normal window while it is shown, over those
// mapped or raised after it too (a dialog another program brings up late,
// a window that raises itself): a card with no window of its own to stand
// over, that the user must answer.
enum class WindowLayer { kNormal, kAboveOthers };

class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual void Show(bool show) = 0;
  virtual void Minimize() = 0;
  // Restores a minimised window and brings it to the front.
  virtual void Raise() = 0;
  // The picture the desktop shows for the window (title bar, task bar).
  virtual void SetIcon(const IconImage& /*icon*/) {}
  // Screen rectangle of the window.
  virtual void Move(const Rect& screen_rect) = 0;
  // Shows the buffer's pixels (premultiplied ARGB32, the window's size).
  virtual void Present(cairo_surface_t* buffer, const Rect& dirty) = 0;
  // The display's id of the window, which its events carry.
  [[nodiscard]] virtual std::uint32_t id() const = 0;
  // The display's native window (an X window id); 0 when there is none.
  [[nodiscard]] virtual std::uint64_t native_window() const = 0;
};

}  // namespace ui
