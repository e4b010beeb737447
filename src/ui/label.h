#pragma once
// Label: a control that draws its text: font of the window's font table,
// colour (another when disabled), padding, alignment, word wrap, an ellipsis
// at the end, and the kit's markup when "showhtml" is set.
#include "ui/control.h"
#include "ui/text_painter.h"

namespace ui {

class Label : public Control {
 public:
  Label();
  [[nodiscard]] std::string_view GetClass() const override { return "LabelUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;

  [[nodiscard]] Argb GetTextColor() const { return text_colour_; }
  void SetTextColor(Argb colour);
  [[nodiscard]] Argb GetDisabledTextColor() const { return disabled_text_colour_; }
  void SetDisabledTextColor(Argb colour);
  [[nodiscard]] int GetFont() const { return font_; }
  void SetFont(int font_id);
  // Layout units, left, top, right, bottom.
  [[nodiscard]] const Rect& GetTextPadding() const { return text_padding_; }
  void SetTextPadding(const Rect& layout_padding);
  [[nodiscard]] unsigned GetTextStyle() const { return text_style_; }
  void SetTextStyle(unsigned style);
  [[nodiscard]] bool IsShowHtml() const { return show_html_; }
  void SetShowHtml(bool show);
  // The height the text takes at the label's current width (buffer pixels).
  [[nodiscard]] int MeasureTextHeight(std::string_view text) const;

 protected:
  void PaintText(cairo_t* cr) override;
  [[nodiscard]] Rect TextInkBounds() override;
  // The colour the text is drawn in now.
  [[nodiscard]] virtual Argb CurrentTextColor() const;
  [[nodiscard]] TextRun MakeRun(std::string_view text) const;

  Argb text_colour_ = 0xFF000000;
  Argb disabled_text_colour_ = 0xFFA7A6AA;
  int font_ = -1;
  Rect text_padding_;
  unsigned text_style_;
  bool show_html_ = false;

 private:
  TextLayoutCache text_layout_;
};

}  // namespace ui
