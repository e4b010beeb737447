#include "ui/control.h"

#include <cctype>
#include <cmath>

#include "ui/attribute_text.h"
#include "ui/paint_manager.h"

namespace ui {

Control::~Control() {
  if (manager_ != nullptr) manager_->ForgetControl(this);
}

bool Control::HasInterface(std::string_view name) const { return EqualsNoCaseAscii(name, "Control"); }

void Control::SetManager(PaintManager* manager, Container* parent) {
  if (manager_ != nullptr && manager_ != manager) manager_->ForgetControl(this);
  manager_ = manager;
  parent_ = parent;
}

void Control::SetAttribute(std::string_view name, std::string_view value) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  attributes_[key] = std::string(value);
  if (key == "name") {
    name_ = std::string(value);
  } else if (key == "pos") {
    if (auto r = ParseRect(value)) {
      float_pos_ = *r;
      fixed_ = Size{r->width(), r->height()};
      NeedParentUpdate();
    }
  } else if (key == "float") {
    SetFloat(ParseBool(value));
  } else if (key == "padding") {
    if (auto r = ParseRect(value)) SetPadding(*r);
  } else if (key == "width") {
    if (auto v = ParseInt(value)) SetFixedWidth(*v);
  } else if (key == "height") {
    if (auto v = ParseInt(value)) SetFixedHeight(*v);
  } else if (key == "visible") {
    SetVisible(ParseBool(value));
  } else if (key == "enabled") {
    SetEnabled(ParseBool(value));
  } else if (key == "mouse") {
    mouse_enabled_ = ParseBool(value);
  } else if (key == "bkcolor") {
    if (auto c = ParseColour(value)) SetBkColor(*c);
  } else if (key == "bkimage") {
    SetBkImage(std::string(value));
  } else if (key == "bordercolor") {
    if (auto c = ParseColour(value)) border_colour_ = *c;
    Invalidate();
  } else if (key == "bordersize") {
    border_size_ = ParseInt(value).value_or(0);
    Invalidate();
  } else if (key == "borderround") {
    if (auto s = ParseSize(value)) border_round_ = *s;
    Invalidate();
  } else if (key == "text") {
    SetText(std::string(value));
  }
}

std::optional<std::string> Control::GetAttribute(std::string_view name) const {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = attributes_.find(key);
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

void Control::SetPos(const Rect& rect) {
  if (rect == rect_) return;
  Invalidate();
  rect_ = rect;
  Invalidate();
}

void Control::SetFloat(bool is_float) {
  if (float_ == is_float) return;
  float_ = is_float;
  NeedParentUpdate();
}

void Control::SetFloatPos(const Rect& layout_rect) {
  float_pos_ = layout_rect;
  fixed_ = Size{layout_rect.width(), layout_rect.height()};
  NeedParentUpdate();
}

void Control::SetPadding(const Rect& layout_padding) {
  padding_ = layout_padding;
  NeedParentUpdate();
}

void Control::SetFixedWidth(int layout_width) {
  if (layout_width < 0 || fixed_.cx == layout_width) return;
  fixed_.cx = layout_width;
  NeedParentUpdate();
}

void Control::SetFixedHeight(int layout_height) {
  if (layout_height < 0 || fixed_.cy == layout_height) return;
  fixed_.cy = layout_height;
  NeedParentUpdate();
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  Invalidate();
  NeedParentUpdate();
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

void Control::SetText(std::string text) {
  if (text_ == text) return;
  text_ = std::move(text);
  Invalidate();
}

void Control::SetBkColor(Argb colour) {
  if (bk_colour_ == colour) return;
  bk_colour_ = colour;
  Invalidate();
}

void Control::SetBkImage(std::string image) {
  if (bk_image_ == image) return;
  bk_image_ = std::move(image);
  Invalidate();
}

void Control::Invalidate() {
  if (manager_ != nullptr && !rect_.empty()) manager_->Invalidate(rect_);
}

void Control::NeedParentUpdate() {
  if (manager_ != nullptr) manager_->NeedUpdate();
}

Control* Control::FindControlAt(int x, int y) {
  if (!visible_ || !mouse_enabled_ || !rect_.Contains(x, y)) return nullptr;
  return this;
}

Control* Control::FindControlByName(std::string_view name) { return name_ == name ? this : nullptr; }

int Control::Scale(int layout_value) const {
  return manager_ != nullptr ? manager_->Scale(layout_value) : layout_value;
}

Rect Control::ScaleRect(const Rect& r) const { return Rect{Scale(r.left), Scale(r.top), Scale(r.right), Scale(r.bottom)}; }

void Control::AddOutlinePath(cairo_t* cr) const {
  const double w = rect_.width();
  const double h = rect_.height();
  double rx = Scale(border_round_.cx) / 2.0;
  double ry = Scale(border_round_.cy) / 2.0;
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, rect_.left, rect_.top, w, h);
    return;
  }
  // Elliptic corners as the window kit's round rectangles (width and height
  // of the corner ellipse).
  cairo_save(cr);
  cairo_new_sub_path(cr);
  const double x = rect_.left;
  const double y = rect_.top;
  cairo_move_to(cr, x + rx, y);
  cairo_line_to(cr, x + w - rx, y);
  cairo_save(cr);
  cairo_translate(cr, x + w - rx, y + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, -M_PI / 2, 0);
  cairo_restore(cr);
  cairo_line_to(cr, x + w, y + h - ry);
  cairo_save(cr);
  cairo_translate(cr, x + w - rx, y + h - ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, M_PI / 2);
  cairo_restore(cr);
  cairo_line_to(cr, x + rx, y + h);
  cairo_save(cr);
  cairo_translate(cr, x + rx, y + h - ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, M_PI / 2, M_PI);
  cairo_restore(cr);
  cairo_line_to(cr, x, y + ry);
  cairo_save(cr);
  cairo_translate(cr, x + rx, y + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, M_PI, 3 * M_PI / 2);
  cairo_restore(cr);
  cairo_close_path(cr);
  cairo_restore(cr);
}

void Control::DoPaint(cairo_t* cr, const Rect& dirty) {
  if (!visible_ || rect_.Intersect(dirty).empty()) return;
  cairo_save(cr);
  if (border_round_.cx > 0 && border_round_.cy > 0) {
    AddOutlinePath(cr);
    cairo_clip(cr);
  }
  PaintBkColor(cr);
  PaintBkImage(cr);
  PaintStatusImage(cr);
  PaintText(cr);
  PaintBorder(cr);
  cairo_restore(cr);
}

void Control::PaintBkColor(cairo_t* cr) {
  if ((bk_colour_ >> 24) == 0) return;
  cairo_set_source_rgba(cr, RedOf(bk_colour_), GreenOf(bk_colour_), BlueOf(bk_colour_), AlphaOf(bk_colour_));
  cairo_rectangle(cr, rect_.left, rect_.top, rect_.width(), rect_.height());
  cairo_fill(cr);
}

void Control::PaintBkImage(cairo_t* cr) { DrawImage(cr, bk_image_); }

void Control::PaintBorder(cairo_t* cr) {
  if (border_size_ <= 0 || (border_colour_ >> 24) == 0) return;
  const double line = Scale(border_size_);
  cairo_set_line_width(cr, line);
  cairo_set_source_rgba(cr, RedOf(border_colour_), GreenOf(border_colour_), BlueOf(border_colour_),
                        AlphaOf(border_colour_));
  cairo_rectangle(cr, rect_.left + line / 2, rect_.top + line / 2, rect_.width() - line, rect_.height() - line);
  cairo_stroke(cr);
}

bool Control::DrawImage(cairo_t* cr, const std::string& image) {
  if (image.empty() || manager_ == nullptr) return false;
  auto spec = ParseImageSpec(image);
  if (!spec) return false;
  if (manager_->images().Get(spec->file) == nullptr) return false;
  manager_->images().Draw(cr, *spec, rect_, manager_->GetScale());
  return true;
}

}  // namespace ui
