#pragma once
// PaintManager: the drawing and input side of one window. It owns the
// window's control tree, its font table, its images, its DPI scale, its
// layered inset and its buffer: a premultiplied ARGB32 cairo image surface
// of the window's size (rows top first) that every render draws into,
// whether or not a display shows it. After drawing the invalidated part it
// calls the post-render hook (the drop shadow works on the buffer there).
// It routes mouse input to controls, sends notifications to its receivers
// and keeps the per-control timers.
//
// Threads: the window's thread only.
#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/control.h"
#include "ui/geometry.h"
#include "ui/image_cache.h"
#include "ui/notify.h"
#include "ui/text_painter.h"

namespace ui {

// Called after each render with the whole buffer (may be changed in place),
// its size and row stride in bytes, the layered inset and the part that was
// just drawn (buffer pixels).
using PostRenderHook = void (*)(std::uint8_t* pixels, int width, int height, int stride, const Rect& inset,
                                const Rect& dirty, void* context);

// The window attributes of a layout's root element.
struct WindowAttributes {
  Size size;             // layout units; 0,0 when not given
  Size max_size;         // "maxinfo"
  Rect caption;          // the band that drags the window (bottom = its height)
  bool layered = false;  // "bktrans": per-pixel transparent
  Size round_corner;
  bool show_shadow = false;
};

class PaintManager {
 public:
  PaintManager();
  ~PaintManager();
  PaintManager(const PaintManager&) = delete;
  PaintManager& operator=(const PaintManager&) = delete;

  // The tree. Attaching lays it out at the next render.
  void AttachRoot(std::unique_ptr<Control> root);
  [[nodiscard]] Control* GetRoot() const { return root_.get(); }
  [[nodiscard]] Control* FindControl(std::string_view name) const;
  // The control by name when it is of type T; null otherwise.
  template <typename T>
  [[nodiscard]] T* FindControlAs(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }

  // DPI scale in percent (100 at 96 DPI); a change lays out again.
  void SetScale(int percent);
  [[nodiscard]] int GetScale() const { return scale_percent_; }
  [[nodiscard]] int Scale(int layout_value) const { return MulDiv(layout_value, scale_percent_, 100); }

  // The margin (buffer pixels) between the window's edge and its root.
  void SetLayeredInset(const Rect& inset);
  [[nodiscard]] const Rect& GetLayeredInset() const { return inset_; }
  void SetPostRenderHook(PostRenderHook hook, void* context);
  [[nodiscard]] PostRenderHook GetPostRenderHook() const { return hook_; }
  [[nodiscard]] void* GetPostRenderContext() const { return hook_context_; }

  WindowAttributes& window_attributes() { return window_attributes_; }
  const WindowAttributes& window_attributes() const { return window_attributes_; }

  // Fonts by id; an unknown id (and -1) is the default font.
  void AddFont(int id, const FontSpec& font);
  void SetDefaultFont(const FontSpec& font) { default_font_ = font; }
  [[nodiscard]] const FontSpec& GetFont(int id) const;
  ImageCache& images() { return images_; }

  // The buffer's size; a change lays out again and repaints everything.
  void Resize(int width, int height);
  [[nodiscard]] Size GetSize() const { return Size{width_, height_}; }
  void Invalidate(const Rect& rect);
  void Invalidate();
  void NeedUpdate();
  [[nodiscard]] bool NeedsRender() const { return !dirty_.empty() || needs_layout_; }
  // Lays out when needed and draws the invalidated part; returns the part
  // drawn (empty when nothing was).
  Rect Render();
  [[nodiscard]] cairo_surface_t* surface() const { return surface_; }
  // Renders what is pending, then writes the buffer as a PNG file.
  [[nodiscard]] bool SaveToPng(const std::string& path);

  // Receivers of notifications, in order.
  void AddNotifier(INotifyUI* receiver);
  void RemoveNotifier(INotifyUI* receiver);
  void SendNotify(Control* sender, const std::string& type, std::uintptr_t w_param = 0, std::intptr_t l_param = 0);

  // Per-control timers: "timer" notifications with `id` every `interval_ms`
  // on the window's thread. Setting an existing (control, id) restarts it.
  void SetTimer(Control* control, std::uintptr_t id, unsigned interval_ms);
  void KillTimer(Control* control, std::uintptr_t id);
  void KillTimers(Control* control);
  // Sends the timers that are due at `now`; returns when the next one is.
  std::chrono::steady_clock::time_point FireDueTimers(std::chrono::steady_clock::time_point now);
  [[nodiscard]] bool HasTimers() const { return !timers_.empty(); }

  // Mouse input in buffer pixels. Input is dropped while `enabled` of the
  // window is false (EnableInput).
  void MouseMove(int x, int y);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  void MouseLeave();
  void EnableInput(bool enabled) { input_enabled_ = enabled; }
  // Whether (x, y) lies in the caption band and not on a control that takes
  // clicks: where a press drags the window.
  [[nodiscard]] bool IsCaptionAt(int x, int y);

  // A control leaves the tree: forget it as hot, pushed and timer owner.
  void ForgetControl(Control* control);

 private:
  struct Timer {
    Control* control;
    std::uintptr_t id;
    unsigned interval_ms;
    std::chrono::steady_clock::time_point due;
  };

  std::unique_ptr<Control> root_;
  int scale_percent_ = 100;
  Rect inset_;
  PostRenderHook hook_ = nullptr;
  void* hook_context_ = nullptr;
  WindowAttributes window_attributes_;
  std::map<int, FontSpec> fonts_;
  FontSpec default_font_;
  ImageCache images_;
  int width_ = 0;
  int height_ = 0;
  cairo_surface_t* surface_ = nullptr;
  Rect dirty_;
  bool needs_layout_ = true;
  bool first_render_ = true;
  std::vector<INotifyUI*> notifiers_;
  std::vector<Timer> timers_;
  Control* hot_ = nullptr;
  Control* pushed_ = nullptr;
  bool input_enabled_ = true;
};

}  // namespace ui
