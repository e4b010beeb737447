/*
 * Owns child controls, passes the paint manager down to them, places them on each SetPos, paints
 * them clipped to its rectangle and searches them for hit tests and names. SetPos sets the
 * container's own rectangle first. It then lays out the visible non-float children in the inset
 * area through the virtual LayoutChildren, and finally places the float children from the top
 * left. VerticalLayout and HorizontalLayout replace LayoutChildren with LayoutInLine. Changes to
 * children, inset or child padding ask the manager for a new layout.
 */
#include "ui/container.h"

#include <algorithm>

#include "ui/attribute_text.h"
#include "ui/horizontal_layout.h"
#include "ui/paint_manager.h"
#include "ui/vertical_layout.h"

namespace ui {

bool Container::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "Container") || Control::HasInterface(name);
}

void Container::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCaseAscii(name, "inset")) {
    if (auto r = ParseRect(value)) SetInset(*r);
  } else if (EqualsNoCaseAscii(name, "childpadding")) {
    // An unparseable value becomes 0, whereas "inset" keeps its old value when unparseable.
    child_padding_ = ParseInt(value).value_or(0);
    NeedParentUpdate();
  }
  Control::SetAttribute(name, value);
}

void Container::SetManager(PaintManager* manager, Container* parent) {
  Control::SetManager(manager, parent);
  // Because SetManager is virtual, the new manager reaches the whole subtree.
  for (auto& item : items_) item->SetManager(manager, this);
}

Control* Container::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int Container::GetItemIndex(const Control* control) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == control) return static_cast<int>(i);
  }
  return -1;
}

Control* Container::Add(std::unique_ptr<Control> control) { return AddAt(std::move(control), GetCount()); }

Control* Container::AddAt(std::unique_ptr<Control> control, int index) {
  if (!control) return nullptr;
  // Out-of-range indexes are clamped, so -5 inserts first and 100 appends.
  index = std::clamp(index, 0, GetCount());
  // The child gets its manager and parent before it is inserted, so its subtree is wired at once.
  control->SetManager(manager_, this);
  Control* raw = control.get();
  items_.insert(items_.begin() + index, std::move(control));
  NeedParentUpdate();
  return raw;
}

std::unique_ptr<Control> Container::Remove(Control* control) {
  const int index = GetItemIndex(control);
  if (index < 0) return nullptr;
  std::unique_ptr<Control> out = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  // Invalidated while it still has the manager and its old rectangle, so the area it covered is
  // repainted. The manager then forgets it, and its subtree loses the manager.
  out->Invalidate();
  if (manager_ != nullptr) manager_->ForgetControl(out.get());
  out->SetManager(nullptr, nullptr);
  NeedParentUpdate();
  return out;
}

void Container::SetInset(const Rect& layout_inset) {
  inset_ = layout_inset;
  NeedParentUpdate();
}

void Container::SetPos(const Rect& rect) {
  Control::SetPos(rect);
  // Runs even when Control::SetPos saw an unchanged rectangle and returned early, so a layout
  // request still reaches the children.
  const Rect inner = rect.Deflate(ScaleRect(inset_));
  LayoutChildren(inner);
  for (auto& item : items_) {
    if (item->IsVisible() && item->IsFloat()) PlaceFloat(item.get());
  }
}

void Container::PlaceFloat(Control* child) {
  const Rect pos = ScaleRect(child->GetFloatPos());
  child->SetPos(pos.Offset(rect_.left, rect_.top));
}

void Container::LayoutChildren(const Rect& inner) {
  for (auto& item : items_) {
    if (!item->IsVisible() || item->IsFloat()) continue;
    const Rect pad = ScaleRect(item->GetPadding());
    // Each child fills the inner area less its padding, and a fixed width or height keeps its top
    // left. For example, inner {0,0,100,50}, padding {5,5,5,5} and fixed width 20 at scale 1 give
    // {5,5,25,45}.
    Rect r = inner.Deflate(pad);
    if (item->GetFixedWidth() > 0) r.right = r.left + Scale(item->GetFixedWidth());
    if (item->GetFixedHeight() > 0) r.bottom = r.top + Scale(item->GetFixedHeight());
    item->SetPos(r);
  }
}

void Container::DoPaint(cairo_t* cr, const Rect& dirty) {
  if (!visible_ || rect_.Intersect(dirty).empty()) return;
  Control::DoPaint(cr, dirty);
  cairo_save(cr);
  // Children are clipped to the container's rectangle, not to a rounded outline; Control::DoPaint
  // has already restored its own clip.
  cairo_rectangle(cr, rect_.left, rect_.top, rect_.width(), rect_.height());
  cairo_clip(cr);
  for (auto& item : items_) item->DoPaint(cr, dirty);
  cairo_restore(cr);
}

Control* Container::FindControlAt(int x, int y) {
  if (!visible_ || !rect_.Contains(x, y)) return nullptr;
  // Searched from last to first, so the child painted on top wins. The container answers for
  // itself only when no child does and it takes the mouse.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (Control* hit = (*it)->FindControlAt(x, y)) return hit;
  }
  return mouse_enabled_ ? this : nullptr;
}

Control* Container::FindControlByName(std::string_view name) {
  // Searches pre-order, depth first, and returns the first match in child order.
  if (name_ == name) return this;
  for (auto& item : items_) {
    if (Control* found = item->FindControlByName(name)) return found;
  }
  return nullptr;
}

void Container::LayoutInLine(const Rect& inner, Axis axis) {
  const bool vertical = axis == Axis::kVertical;
  // Sizes along the line ("main") and across it ("cross").
  const auto main_fixed = [&](const Control* c) { return vertical ? c->GetFixedHeight() : c->GetFixedWidth(); };
  const auto cross_fixed = [&](const Control* c) { return vertical ? c->GetFixedWidth() : c->GetFixedHeight(); };
  const auto main_lead = [&](const Rect& pad) { return vertical ? pad.top : pad.left; };
  const auto main_trail = [&](const Rect& pad) { return vertical ? pad.bottom : pad.right; };
  const auto cross_lead = [&](const Rect& pad) { return vertical ? pad.left : pad.top; };
  const auto cross_trail = [&](const Rect& pad) { return vertical ? pad.right : pad.bottom; };
  const int inner_main = vertical ? inner.height() : inner.width();
  const int inner_cross = vertical ? inner.width() : inner.height();

  std::vector<Control*> laid;
  for (auto& item : items_) {
    if (item->IsVisible() && !item->IsFloat()) laid.push_back(item.get());
  }
  int fixed_total = 0;
  int stretch_count = 0;
  for (const Control* c : laid) {
    const Rect pad = ScaleRect(c->GetPadding());
    fixed_total += main_lead(pad) + main_trail(pad);
    if (main_fixed(c) > 0) {
      fixed_total += Scale(main_fixed(c));
    } else {
      ++stretch_count;
    }
  }
  // Child padding lies only between neighbours.
  if (!laid.empty()) fixed_total += Scale(child_padding_) * static_cast<int>(laid.size() - 1);
  // Example, horizontal at scale 1: inner width 300, widths 100, 0 and 0, childpadding 10. Then
  // fixed_total is 100 + 2 × 10 = 120 and stretch is (300 − 120) / 2 = 90, giving spans 0–100,
  // 110–200 and 210–300. The division's remainder stays unused at the end, and when fixed sizes
  // overrun the line, stretching children get 0.
  const int stretch = stretch_count > 0 ? std::max(0, inner_main - fixed_total) / stretch_count : 0;
  int along = vertical ? inner.top : inner.left;
  for (Control* c : laid) {
    const Rect pad = ScaleRect(c->GetPadding());
    along += main_lead(pad);
    const int main_size = main_fixed(c) > 0 ? Scale(main_fixed(c)) : stretch;
    const int across = (vertical ? inner.left : inner.top) + cross_lead(pad);
    const int cross_size = std::max(
        0, cross_fixed(c) > 0 ? Scale(cross_fixed(c)) : inner_cross - cross_lead(pad) - cross_trail(pad));
    c->SetPos(vertical ? Rect{across, along, across + cross_size, along + main_size}
                       : Rect{along, across, along + main_size, across + cross_size});
    along += main_size + main_trail(pad) + Scale(child_padding_);
  }
}

// ---- VerticalLayout ----

bool VerticalLayout::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "VerticalLayout") || Container::HasInterface(name);
}

void VerticalLayout::LayoutChildren(const Rect& inner) { LayoutInLine(inner, Axis::kVertical); }

// ---- HorizontalLayout ----

bool HorizontalLayout::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "HorizontalLayout") || Container::HasInterface(name);
}

void HorizontalLayout::LayoutChildren(const Rect& inner) { LayoutInLine(inner, Axis::kHorizontal); }

}  // namespace ui
