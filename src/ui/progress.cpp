/*
 * Implements the progress bar. Min, max and value come from markup or from the setters, and each
 * change only invalidates. PaintStatusImage works out the filled part from the value's position in
 * [min, max], then draws the fore colour and fore image clipped to that part. The label draws the
 * background and the text.
 */
#include "ui/progress.h"

#include <algorithm>

#include "ui/attribute_text.h"
#include "ui/paint_manager.h"

namespace ui {

Progress::Progress() { text_style_ = kTextCenter | kTextVCenter | kTextSingleLine; }

bool Progress::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "Progress") || Label::HasInterface(name);
}

void Progress::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCaseAscii(name, "min")) {
    // Markup values that do not parse are ignored.
    if (auto v = ParseInt(value)) SetMinValue(*v);
  } else if (EqualsNoCaseAscii(name, "max")) {
    if (auto v = ParseInt(value)) SetMaxValue(*v);
  } else if (EqualsNoCaseAscii(name, "value")) {
    // The value is checked against the current min and max. If value="150" comes before max="200",
    // the value is dropped while max is still 100.
    if (auto v = ParseInt(value)) SetValue(*v);
  } else if (EqualsNoCaseAscii(name, "hor")) {
    horizontal_ = ParseBool(value);
    Invalidate();
  } else if (EqualsNoCaseAscii(name, "forecolor")) {
    fore_colour_ = ParseColour(value).value_or(0);
    Invalidate();
  } else if (EqualsNoCaseAscii(name, "foreimage")) {
    fore_image_ = std::string(value);
    Invalidate();
  }
  Label::SetAttribute(name, value);
}

void Progress::SetValue(int value) {
  if (value == value_ || value < min_ || value > max_) return;
  value_ = value;
  Invalidate();
}

void Progress::SetMinValue(int value) {
  // Changing a limit does not clamp value_; painting clamps it.
  min_ = value;
  Invalidate();
}

void Progress::SetMaxValue(int value) {
  max_ = value;
  Invalidate();
}

void Progress::PaintStatusImage(cairo_t* cr) {
  // An empty or inverted range draws no fill and avoids dividing by zero.
  if (max_ <= min_) return;
  const double fraction = double(std::clamp(value_, min_, max_) - min_) / (max_ - min_);
  Rect part = rect_;
  if (horizontal_) {
    // With min 0, max 200, value 50 and a width of 100, the fraction is 0.25, so the fill ends 25
    // pixels from the left. The vertical fill grows up from the bottom instead.
    part.right = rect_.left + static_cast<int>(rect_.width() * fraction + 0.5);
  } else {
    part.top = rect_.bottom - static_cast<int>(rect_.height() * fraction + 0.5);
  }
  if (part.empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, part.left, part.top, part.width(), part.height());
  cairo_clip(cr);
  if ((fore_colour_ >> 24) != 0) {
    if (border_round_.cx > 0 && border_round_.cy > 0) {
      // The filled part keeps the bar's rounded ends.
      const Rect whole = rect_;
      // rect_ is swapped for a moment so that AddOutlinePath outlines the filled part, and the
      // clip then trims it.
      rect_ = part;
      AddOutlinePath(cr);
      rect_ = whole;
    } else {
      cairo_rectangle(cr, part.left, part.top, part.width(), part.height());
    }
    cairo_set_source_rgba(cr, RedOf(fore_colour_), GreenOf(fore_colour_), BlueOf(fore_colour_), AlphaOf(fore_colour_));
    cairo_fill(cr);
  }
  // The fore image is drawn under the same clip, so only the filled part of it shows.
  DrawImage(cr, fore_image_);
  cairo_restore(cr);
}

}  // namespace ui
