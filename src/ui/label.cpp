/*
 * Label turns its attributes into text_style_ bits, colours, a font id and padding, and each
 * setter invalidates the control. Painting, ink bounds and measuring all build a TextRun from
 * these fields and from the paint manager's font and scale. They lay that run out in the control's
 * rect less the scaled padding.
 */
#include "ui/label.h"

#include <cctype>

#include "ui/attribute_text.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

// Whether `word` is one of the words of `value` ("left vcenter" holds
// "vcenter", not "center").
bool Has(std::string_view value, std::string_view word) {
  // Splits on any non-letter, so "left,vcenter" and "left vcenter" both hold "vcenter". The
  // comparison ignores ASCII case.
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && !std::isalpha(static_cast<unsigned char>(value[i]))) ++i;
    size_t end = i;
    while (end < value.size() && std::isalpha(static_cast<unsigned char>(value[end]))) ++end;
    if (end > i && EqualsNoCaseAscii(value.substr(i, end - i), word)) return true;
    i = end;
  }
  return false;
}

}  // namespace

Label::Label() : text_style_(kTextLeft | kTextVCenter | kTextSingleLine) {}

bool Label::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "Label") || Control::HasInterface(name);
}

void Label::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCaseAscii(name, "textcolor")) {
    if (auto c = ParseColour(value)) SetTextColor(*c);
  } else if (EqualsNoCaseAscii(name, "disabledtextcolor")) {
    if (auto c = ParseColour(value)) SetDisabledTextColor(*c);
  } else if (EqualsNoCaseAscii(name, "font")) {
    if (auto v = ParseInt(value)) SetFont(*v);
  } else if (EqualsNoCaseAscii(name, "textpadding")) {
    if (auto r = ParseRect(value)) SetTextPadding(*r);
  } else if (EqualsNoCaseAscii(name, "align")) {
    // Horizontal words replace each other in the order left, center, right, so "left right" ends
    // right-aligned. "vcenter" alone leaves the horizontal bits unchanged, because Has matches
    // whole words. "top" clears both vertical bits.
    unsigned style = text_style_;
    if (Has(value, "left")) style = (style & ~(kTextCenter | kTextRight)) | kTextLeft;
    if (Has(value, "center")) style = (style & ~(kTextCenter | kTextRight)) | kTextCenter;
    if (Has(value, "right")) style = (style & ~(kTextCenter | kTextRight)) | kTextRight;
    if (Has(value, "top")) style = style & ~(kTextVCenter | kTextBottom);
    if (Has(value, "vcenter")) style = (style & ~kTextBottom) | kTextVCenter;
    if (Has(value, "bottom")) style = (style & ~kTextVCenter) | kTextBottom;
    SetTextStyle(style);
  } else if (EqualsNoCaseAscii(name, "valign")) {
    // Unlike align, valign starts with no vertical bit set, so a value holding neither word leaves
    // the text at the top.
    unsigned style = text_style_ & ~(kTextVCenter | kTextBottom);
    if (Has(value, "center") || Has(value, "vcenter")) style |= kTextVCenter;
    if (Has(value, "bottom")) style |= kTextBottom;
    SetTextStyle(style);
  } else if (EqualsNoCaseAscii(name, "wordbreak") || EqualsNoCaseAscii(name, "multiline")) {
    // Word wrap and single line exclude each other: turning one on turns the other off.
    SetTextStyle(ParseBool(value) ? (text_style_ & ~kTextSingleLine) | kTextWordBreak
                                  : (text_style_ & ~kTextWordBreak) | kTextSingleLine);
  } else if (EqualsNoCaseAscii(name, "endellipsis")) {
    SetTextStyle(ParseBool(value) ? text_style_ | kTextEndEllipsis : text_style_ & ~kTextEndEllipsis);
  } else if (EqualsNoCaseAscii(name, "showhtml")) {
    SetShowHtml(ParseBool(value));
  }
  // Every attribute, whether handled here or not, is also passed on to Control.
  Control::SetAttribute(name, value);
}

void Label::SetTextColor(Argb colour) {
  text_colour_ = colour;
  Invalidate();
}
void Label::SetDisabledTextColor(Argb colour) {
  disabled_text_colour_ = colour;
  Invalidate();
}
void Label::SetFont(int font_id) {
  font_ = font_id;
  Invalidate();
}
void Label::SetTextPadding(const Rect& layout_padding) {
  text_padding_ = layout_padding;
  Invalidate();
}
void Label::SetTextStyle(unsigned style) {
  text_style_ = style;
  Invalidate();
}
void Label::SetShowHtml(bool show) {
  show_html_ = show;
  Invalidate();
}

Argb Label::CurrentTextColor() const { return IsEnabled() ? text_colour_ : disabled_text_colour_; }

TextRun Label::MakeRun(std::string_view text) const {
  TextRun run;
  run.text = text;
  // Without a paint manager, the run has no font and a scale of 100.
  run.font = manager_ != nullptr ? &manager_->GetFont(font_) : nullptr;
  run.scale_percent = manager_ != nullptr ? manager_->GetScale() : 100;
  run.style = text_style_;
  run.markup = show_html_;
  return run;
}

int Label::MeasureTextHeight(std::string_view text) const {
  // The text is wrapped at the label's width less the padding, which is scaled from layout units
  // to buffer pixels, and the height is read from that layout.
  const Rect inner = rect_.Deflate(ScaleRect(text_padding_));
  return MeasureText(MakeRun(text), inner.width()).cy;
}

Rect Label::TextInkBounds() {
  // Empty text has no ink and draws nothing, without touching the layout cache.
  if (text_.empty()) return Rect{};
  return text_layout_.InkBounds(rect_.Deflate(ScaleRect(text_padding_)), MakeRun(text_));
}

void Label::PaintText(cairo_t* cr) {
  if (text_.empty()) return;
  text_layout_.Paint(cr, rect_.Deflate(ScaleRect(text_padding_)), MakeRun(text_), CurrentTextColor());
}

}  // namespace ui
