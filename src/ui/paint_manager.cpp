/*
 * Implements the window's drawing and input core. Invalidate and NeedUpdate only record work in
 * dirty_ and needs_layout_, and Render later lays out, clears and paints that part, calls the
 * post-render hook, and sends "windowinit" once. The mouse methods keep hot_ and pushed_ up to
 * date. ForgetControl must be called for every control that leaves, so that neither pointer nor
 * any timer outlives it. FireDueTimers is meant to be polled with the current time, and it returns
 * the next deadline for the caller to wait on.
 */
#include "ui/paint_manager.h"

#include <algorithm>

#include "ui/button.h"
#include "ui/container.h"

namespace ui {

PaintManager::PaintManager() = default;

PaintManager::~PaintManager() {
  // Controls tell the manager when they go; the manager's state must still
  // be whole while the tree is destroyed.
  root_.reset();
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

void PaintManager::AttachRoot(std::unique_ptr<Control> root) {
  // Move-assigning destroys any previous tree here, while the manager is still whole.
  root_ = std::move(root);
  if (root_) root_->SetManager(this, nullptr);
  NeedUpdate();
}

Control* PaintManager::FindControl(std::string_view name) const {
  if (!root_ || name.empty()) return nullptr;
  return root_->FindControlByName(name);
}

void PaintManager::SetScale(int percent) {
  // Zero or negative percentages are ignored. An unchanged value skips the relayout.
  if (percent <= 0 || percent == scale_percent_) return;
  scale_percent_ = percent;
  NeedUpdate();
}

void PaintManager::SetLayeredInset(const Rect& inset) {
  inset_ = inset;
  NeedUpdate();
}

void PaintManager::SetPostRenderHook(PostRenderHook hook, void* context) {
  hook_ = hook;
  hook_context_ = context;
  Invalidate();
}

void PaintManager::AddFont(int id, const FontSpec& font) {
  fonts_[id] = font;
  Invalidate();
}

const FontSpec& PaintManager::GetFont(int id) const {
  auto it = fonts_.find(id);
  return it != fonts_.end() ? it->second : default_font_;
}

void PaintManager::Resize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // A missing surface always rebuilds, even when the size is unchanged; Render depends on this.
  if (surface_ != nullptr && width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
  // The surface is at least 1x1 while width_ and height_ may stay 0. For example, Resize(-5, 30)
  // gives a 0x30 window on a 1x30 surface, and its dirty rectangles stay empty.
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width_, 1), std::max(height_, 1));
  NeedUpdate();
}

// The area is clipped to the buffer before it joins the single dirty_ rectangle.
void PaintManager::Invalidate(const Rect& rect) { dirty_ = dirty_.Union(rect.Intersect(Rect{0, 0, width_, height_})); }

void PaintManager::Invalidate() { dirty_ = Rect{0, 0, width_, height_}; }

void PaintManager::NeedUpdate() {
  needs_layout_ = true;
  Invalidate();
}

Rect PaintManager::Render() {
  if (surface_ == nullptr) Resize(width_, height_);
  if (needs_layout_) {
    needs_layout_ = false;
    if (root_) root_->SetPos(Rect{0, 0, width_, height_}.Deflate(inset_));
    // Laying out may have asked for another layout (a child whose size came
    // from its place); one more pass settles it.
    if (needs_layout_ && root_) {
      needs_layout_ = false;
      root_->SetPos(Rect{0, 0, width_, height_}.Deflate(inset_));
    }
    // Clearing the flag caps layout at two passes per render; a third request is dropped.
    needs_layout_ = false;
    Invalidate();
  }
  const Rect dirty = dirty_;
  // Resetting before painting means invalidations made while painting wait for the next render
  // instead of being lost.
  dirty_ = Rect{};
  // No paint happens when nothing is dirty, so "windowinit" is held back until a render actually
  // draws. A 0x0 window never draws.
  if (dirty.empty()) return dirty;
  cairo_surface_flush(surface_);
  cairo_t* cr = cairo_create(surface_);
  cairo_rectangle(cr, dirty.left, dirty.top, dirty.width(), dirty.height());
  cairo_clip(cr);
  // Clearing the dirty area to transparent first lets layered windows show through where controls
  // draw nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (root_) root_->DoPaint(cr, dirty);
  cairo_destroy(cr);
  cairo_surface_flush(surface_);
  if (hook_ != nullptr) {
    hook_(cairo_image_surface_get_data(surface_), width_, height_, cairo_image_surface_get_stride(surface_), inset_,
          dirty, hook_context_);
    // The hook changed the pixels directly, so cairo has to be told before it uses the surface
    // again.
    cairo_surface_mark_dirty(surface_);
  }
  if (first_render_) {
    first_render_ = false;
    SendNotify(nullptr, kNotifyWindowInit);
  }
  return dirty;
}

bool PaintManager::SaveToPng(const std::string& path) {
  Render();
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

void PaintManager::AddNotifier(INotifyUI* receiver) {
  // A receiver that is already listed is not added twice.
  if (std::find(notifiers_.begin(), notifiers_.end(), receiver) == notifiers_.end()) notifiers_.push_back(receiver);
}

void PaintManager::RemoveNotifier(INotifyUI* receiver) {
  notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), receiver), notifiers_.end());
}

void PaintManager::SendNotify(Control* sender, const std::string& type, std::uintptr_t w_param,
                              std::intptr_t l_param) {
  Notification n{type, sender, w_param, l_param};
  // A receiver may remove receivers while it runs.
  const std::vector<INotifyUI*> receivers = notifiers_;
  for (INotifyUI* r : receivers) {
    // A receiver removed earlier in this send is skipped, and one added during it waits for the
    // next send. All receivers share `n`, so changes one makes are seen by the later ones.
    if (std::find(notifiers_.begin(), notifiers_.end(), r) != notifiers_.end()) r->Notify(n);
  }
}

void PaintManager::SetTimer(Control* control, std::uintptr_t id, unsigned interval_ms) {
  // Killing first keeps each (control, id) pair unique. The first firing is one interval after the
  // call.
  KillTimer(control, id);
  timers_.push_back(Timer{control, id, interval_ms,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms)});
}

void PaintManager::KillTimer(Control* control, std::uintptr_t id) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [&](const Timer& t) { return t.control == control && t.id == id; }),
                timers_.end());
}

void PaintManager::KillTimers(Control* control) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.control == control; }),
                timers_.end());
}

std::chrono::steady_clock::time_point PaintManager::FireDueTimers(std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<Control*, std::uintptr_t>> due;
  for (Timer& t : timers_) {
    if (t.due <= now) {
      due.emplace_back(t.control, t.id);
      // The next firing is timed from `now`, not from the missed due time. With a 100 ms interval
      // that was due at 1000 and polled at 1250, one notification goes out and the next is due at
      // 1350.
      t.due = now + std::chrono::milliseconds(t.interval_ms);
    }
  }
  for (const auto& [control, id] : due) {
    // An earlier notification may have killed this timer.
    const bool alive = std::any_of(timers_.begin(), timers_.end(),
                                   [&](const Timer& t) { return t.control == control && t.id == id; });
    if (alive) SendNotify(control, kNotifyTimer, id);
  }
  // With no timers, the result is max(): there is nothing to wake for.
  auto next = std::chrono::steady_clock::time_point::max();
  for (const Timer& t : timers_) next = std::min(next, t.due);
  return next;
}

void PaintManager::MouseMove(int x, int y) {
  if (!input_enabled_ || !root_) return;
  Control* hit = root_->FindControlAt(x, y);
  // While a control is pushed, only that control can be hot, so moving off it leaves no hot
  // control.
  if (pushed_ != nullptr) hit = hit == pushed_ ? hit : nullptr;
  if (hit != hot_) {
    if (hot_ != nullptr) hot_->OnMouseLeave();
    hot_ = hit;
    if (hot_ != nullptr) hot_->OnMouseEnter();
  }
}

void PaintManager::MouseDown(int x, int y) {
  if (!input_enabled_ || !root_) return;
  MouseMove(x, y);
  Control* hit = root_->FindControlAt(x, y);
  // A press on nothing, on a disabled control or on one that takes no clicks leaves pushed_
  // unchanged.
  if (hit == nullptr || !hit->IsEnabled() || !hit->TakesClicks()) return;
  pushed_ = hit;
  hit->OnMouseDown(x, y);
}

void PaintManager::MouseUp(int x, int y) {
  if (!root_) return;
  Control* pushed = pushed_;
  // pushed_ is cleared before the callback, so OnMouseUp and the MouseMove after it already see no
  // pushed control.
  pushed_ = nullptr;
  if (pushed == nullptr) return;
  if (!input_enabled_) {
    // When input is off, the pushed control is still released, with "inside" false, so it does not
    // stay pressed.
    pushed->OnMouseUp(x, y, false);
    return;
  }
  const bool inside = root_->FindControlAt(x, y) == pushed;
  pushed->OnMouseUp(x, y, inside);
  MouseMove(x, y);
}

void PaintManager::MouseLeave() {
  if (hot_ != nullptr) hot_->OnMouseLeave();
  hot_ = nullptr;
}

bool PaintManager::IsCaptionAt(int x, int y) {
  const Rect& caption = window_attributes_.caption;
  // caption.right is a margin from the right edge, and bottom is the height. For example, a
  // caption of {0,0,0,30} at 150% in a 400-wide buffer with no inset gives the band {0,0,400,45}.
  const Rect band = Rect{Scale(caption.left), Scale(caption.top), width_ - Scale(caption.right), Scale(caption.bottom)}
                        .Offset(inset_.left, inset_.top);
  if (!band.Contains(x, y)) return false;
  Control* hit = root_ ? root_->FindControlAt(x, y) : nullptr;
  return hit == nullptr || !hit->TakesClicks();
}

void PaintManager::ForgetControl(Control* control) {
  if (hot_ == control) hot_ = nullptr;
  if (pushed_ == control) pushed_ = nullptr;
  KillTimers(control);
}

}  // namespace ui
