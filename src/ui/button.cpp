/*
 * Keeps a button's hot and pushed flags from mouse events and repaints on every change. When
 * painting, it picks the image and text colour from those flags and the enabled state. A press
 * counts as a click only when it started while the button was enabled and is released inside it
 * while still enabled; the click then goes through Activate to the paint manager.
 */
#include "ui/button.h"

#include "ui/attribute_text.h"
#include "ui/notify.h"
#include "ui/paint_manager.h"

namespace ui {

Button::Button() { text_style_ = kTextCenter | kTextVCenter | kTextSingleLine; }

bool Button::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "Button") || Label::HasInterface(name);
}

// Every attribute, whether recognised here or not, is also passed to Label::SetAttribute. An
// unparseable colour becomes 0, which CurrentTextColor treats as unset and PaintStatusImage skips
// for lack of alpha.
void Button::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCaseAscii(name, "normalimage")) {
    SetNormalImage(std::string(value));
  } else if (EqualsNoCaseAscii(name, "hotimage")) {
    SetHotImage(std::string(value));
  } else if (EqualsNoCaseAscii(name, "pushedimage")) {
    SetPushedImage(std::string(value));
  } else if (EqualsNoCaseAscii(name, "disabledimage")) {
    SetDisabledImage(std::string(value));
  } else if (EqualsNoCaseAscii(name, "hottextcolor")) {
    hot_text_colour_ = ParseColour(value).value_or(0);
  } else if (EqualsNoCaseAscii(name, "pushedtextcolor")) {
    pushed_text_colour_ = ParseColour(value).value_or(0);
  } else if (EqualsNoCaseAscii(name, "hotbkcolor")) {
    hot_bk_colour_ = ParseColour(value).value_or(0);
  }
  Label::SetAttribute(name, value);
}

unsigned Button::GetButtonState() const {
  unsigned state = 0;
  if (hot_) state |= kStateHot;
  if (pushed_) state |= kStatePushed;
  if (!IsEnabled()) state |= kStateDisabled;
  return state;
}

void Button::SetNormalImage(std::string image) {
  normal_image_ = std::move(image);
  Invalidate();
}
void Button::SetHotImage(std::string image) {
  hot_image_ = std::move(image);
  Invalidate();
}
void Button::SetPushedImage(std::string image) {
  pushed_image_ = std::move(image);
  Invalidate();
}
void Button::SetDisabledImage(std::string image) {
  disabled_image_ = std::move(image);
  Invalidate();
}

void Button::Activate() {
  if (manager_ != nullptr) manager_->SendNotify(this, kNotifyClick);
}

void Button::OnMouseEnter() {
  hot_ = true;
  Invalidate();
}
void Button::OnMouseLeave() {
  hot_ = false;
  Invalidate();
}
// A disabled button never becomes pushed, so its later release cannot click.
void Button::OnMouseDown(int, int) {
  if (!IsEnabled()) return;
  pushed_ = true;
  Invalidate();
}
void Button::OnMouseUp(int, int, bool inside) {
  // The flag is read first and cleared before Activate, so a release always ends the pushed look
  // even when no click follows.
  const bool was_pushed = pushed_;
  pushed_ = false;
  Invalidate();
  if (was_pushed && inside && IsEnabled()) Activate();
}

Argb Button::CurrentTextColor() const {
  if (!IsEnabled()) return disabled_text_colour_;
  if (pushed_ && pushed_text_colour_ != 0) return pushed_text_colour_;
  if (hot_ && hot_text_colour_ != 0) return hot_text_colour_;
  return text_colour_;
}

void Button::PaintStatusImage(cairo_t* cr) {
  if (IsEnabled() && hot_ && (hot_bk_colour_ >> 24) != 0) {
    cairo_set_source_rgba(cr, RedOf(hot_bk_colour_), GreenOf(hot_bk_colour_), BlueOf(hot_bk_colour_),
                          AlphaOf(hot_bk_colour_));
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.width(), rect_.height());
    cairo_fill(cr);
  }
  // Falls from the disabled image to pushed, then hot, then normal. DrawImage returns false for an
  // empty or unloaded image, so a hot, pushed button without a pushed image shows its hot image.
  if (!IsEnabled() && DrawImage(cr, disabled_image_)) return;
  if (pushed_ && DrawImage(cr, pushed_image_)) return;
  if (hot_ && DrawImage(cr, hot_image_)) return;
  DrawImage(cr, normal_image_);
}

}  // namespace ui
