/*
 * Gives every control its shared state and default behaviour: attributes for geometry, visibility
 * and colours, invalidation and layout requests to the paint manager, hit testing, scaling of
 * layout values, and painting. DoPaint draws background colour, background image, state image,
 * text and border in that order, clipped to a rounded outline when "borderround" is set. The
 * outline's path is kept in outline_ and rebuilt only when the rectangle, radii or tolerance
 * change, and it is kept only under an identity transformation.
 */
#include "ui/control.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

#include "ui/attribute_text.h"
#include "ui/paint_manager.h"

namespace ui {

Control::~Control() {
  // The manager is told to forget this control so it holds no pointer to a destroyed one.
  if (manager_ != nullptr) manager_->ForgetControl(this);
}

bool Control::HasInterface(std::string_view name) const { return EqualsNoCaseAscii(name, "Control"); }

void Control::SetManager(PaintManager* manager, Container* parent) {
  // Leaving a manager makes it forget this control; setting the same manager again keeps its
  // records.
  if (manager_ != nullptr && manager_ != manager) manager_->ForgetControl(this);
  manager_ = manager;
  parent_ = parent;
}

void Control::SetAttribute(std::string_view name, std::string_view value) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Every attribute is stored under its lower-case name before being interpreted, so GetAttribute
  // also returns names nothing here uses, and the last value wins.
  attributes_[key] = std::string(value);
  if (key == "name") {
    name_ = std::string(value);
  } else if (key == "pos") {
    if (auto r = ParseRect(value)) {
      float_pos_ = *r;
      // "pos" sets the float position and the fixed size together: "10,20,110,50" gives a 100 by
      // 30 control at 10,20.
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
    // An unparseable colour leaves the old one but still repaints; an unparseable "bordersize"
    // becomes 0.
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
  // Lower-cased as in SetAttribute, so lookups ignore letter case.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = attributes_.find(key);
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

void Control::SetPos(const Rect& rect) {
  if (rect == rect_) return;
  // Invalidated before and after the move, so both the old and the new area are repainted.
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
  // Negative sizes are ignored. A size of 0 means no fixed size, so the layouts stretch the
  // control.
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
  // Nothing is invalidated before a control has a manager and a non-empty rectangle.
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

namespace {

// The corner ellipse's radii of a control's outline: half the scaled
// "borderround" sizes, at most half the rectangle.
void OutlineRadii(const Rect& rect, int scaled_round_x, int scaled_round_y, double& rx, double& ry) {
  rx = std::min(scaled_round_x / 2.0, rect.width() / 2.0);
  ry = std::min(scaled_round_y / 2.0, rect.height() / 2.0);
}

// Adds a rectangle with elliptic corners of radii rx, ry to the path, as
// the window kit's round rectangles (width and height of the corner
// ellipse).
void BuildOutlinePath(cairo_t* cr, const Rect& rect, double rx, double ry) {
  const double x = rect.left;
  const double y = rect.top;
  const double w = rect.width();
  const double h = rect.height();
  cairo_save(cr);
  cairo_new_sub_path(cr);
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

// A context with the identity transformation to build kept paths in, one
// per thread (every window draws on its own thread).
cairo_t* ScratchContext() {
  struct Scratch {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    ~Scratch() {
      cairo_destroy(cr);
      cairo_surface_destroy(surface);
    }
  };
  // Created on a thread's first call and destroyed, with its context and surface, when that thread
  // ends. The 1 by 1 A8 surface only hosts path building.
  thread_local Scratch scratch;
  return scratch.cr;
}

}  // namespace

void Control::KeptOutline::Clear() {
  if (path != nullptr) cairo_path_destroy(path);
  path = nullptr;
}

bool Control::OutlineCoversFully(const Rect& part) const {
  // Empty parts count as covered; parts reaching outside the control's rectangle never do.
  if (part.empty()) return true;
  if (part.Intersect(rect_) != part) return false;
  double rx = 0;
  double ry = 0;
  OutlineRadii(rect_, Scale(border_round_.cx), Scale(border_round_.cy), rx, ry);
  // With square corners the outline is the rectangle itself, so any part inside it is covered.
  if (rx <= 0 || ry <= 0) return true;
  // The straight edges lie on whole pixels; the curves stay in the corners'
  // boxes.
  const int corner_w = static_cast<int>(std::ceil(rx));
  const int corner_h = static_cast<int>(std::ceil(ry));
  const Rect corners[] = {
      {rect_.left, rect_.top, rect_.left + corner_w, rect_.top + corner_h},
      {rect_.right - corner_w, rect_.top, rect_.right, rect_.top + corner_h},
      {rect_.left, rect_.bottom - corner_h, rect_.left + corner_w, rect_.bottom},
      {rect_.right - corner_w, rect_.bottom - corner_h, rect_.right, rect_.bottom},
  };
  // A part is covered when it touches none of the four corner boxes. For rect {0,0,100,40} with rx
  // = ry = 4.5, the boxes are 5 by 5, so text at {10,12,90,28} is covered.
  return std::all_of(std::begin(corners), std::end(corners),
                     [&](const Rect& corner) { return corner.Intersect(part).empty(); });
}

void Control::AddOutlinePath(cairo_t* cr) const {
  double rx = 0;
  double ry = 0;
  OutlineRadii(rect_, Scale(border_round_.cx), Scale(border_round_.cy), rx, ry);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.width(), rect_.height());
    return;
  }
  // The arcs' segments depend on the transformation and the tolerance; the
  // kept path is built with the identity and holds for that alone.
  cairo_matrix_t matrix;
  cairo_get_matrix(cr, &matrix);
  const bool identity = matrix.xx == 1 && matrix.yx == 0 && matrix.xy == 0 && matrix.yy == 1 && matrix.x0 == 0 &&
                        matrix.y0 == 0;
  if (!identity) {
    // Under any other transformation the path is built straight into cr and not kept.
    BuildOutlinePath(cr, rect_, rx, ry);
    return;
  }
  const double tolerance = cairo_get_tolerance(cr);
  // The kept path is reused only while the rectangle, radii and tolerance all match what it was
  // built for.
  if (outline_.path == nullptr || outline_.rect != rect_ || outline_.rx != rx || outline_.ry != ry ||
      outline_.tolerance != tolerance) {
    outline_.Clear();
    cairo_t* scratch = ScratchContext();
    cairo_new_path(scratch);
    // The scratch context takes cr's tolerance so the kept curves match what cr would build.
    cairo_set_tolerance(scratch, tolerance);
    BuildOutlinePath(scratch, rect_, rx, ry);
    outline_.path = cairo_copy_path(scratch);
    // Emptied again so the next build on this thread starts with no path.
    cairo_new_path(scratch);
    outline_.rect = rect_;
    outline_.rx = rx;
    outline_.ry = ry;
    outline_.tolerance = tolerance;
  }
  cairo_append_path(cr, outline_.path);
}

void Control::DoPaint(cairo_t* cr, const Rect& dirty) {
  if (!visible_ || rect_.Intersect(dirty).empty()) return;
  // Rounding needs both borderround sizes to be positive. The unscaled values are tested here;
  // OutlineRadii supplies the scaled radii.
  const bool rounded = border_round_.cx > 0 && border_round_.cy > 0;
  cairo_save(cr);
  if (rounded) {
    AddOutlinePath(cr);
    // cairo_clip consumes the path, so the outline is added again wherever the clip is rebuilt.
    cairo_clip(cr);
  }
  PaintBkColor(cr);
  PaintBkImage(cr);
  PaintStatusImage(cr);
  if (rounded && OutlineCoversFully(TextInkBounds())) {
    // The outline's clip changes none of the text's pixels there, and cairo
    // draws glyphs through a curved clip many times more slowly.
    cairo_restore(cr);
    // The restore drops the outline clip and the save opens a fresh state, so the text draws
    // unclipped. The outline is then clipped again for the border.
    cairo_save(cr);
    PaintText(cr);
    AddOutlinePath(cr);
    cairo_clip(cr);
  } else {
    PaintText(cr);
  }
  // When rounded, the border is stroked inside the outline clip, so the rounded corners also cut
  // the border.
  PaintBorder(cr);
  // Pops either the save from the start or the one made for the text, leaving cr as the caller
  // passed it.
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
  // The rectangle is inset by half the line width so the stroke stays inside rect_. With a 4-pixel
  // line, the path runs 2 pixels in and the stroke covers 0 to 4.
  cairo_rectangle(cr, rect_.left + line / 2, rect_.top + line / 2, rect_.width() - line, rect_.height() - line);
  cairo_stroke(cr);
}

bool Control::DrawImage(cairo_t* cr, const std::string& image) {
  if (image.empty() || manager_ == nullptr) return false;
  auto spec = ParseImageSpec(image);
  if (!spec) return false;
  // Returns false without drawing for an empty image, no manager, text that ParseImageSpec
  // rejects, or a file the manager's image store does not return. Callers such as Button use false
  // to fall back to another image.
  if (manager_->images().Get(spec->file) == nullptr) return false;
  manager_->images().Draw(cr, *spec, rect_, manager_->GetScale());
  return true;
}

}  // namespace ui
