#pragma once
// Progress: a horizontal (or, with hor="false", vertical) bar. The part of
// the value within [min, max] is filled with "forecolor" and drawn with
// "foreimage" over the background; text as a label's.
#include "ui/label.h"

namespace ui {

class Progress : public Label {
 public:
  Progress();
  [[nodiscard]] std::string_view GetClass() const override { return "ProgressUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;

  [[nodiscard]] int GetMinValue() const { return min_; }
  [[nodiscard]] int GetMaxValue() const { return max_; }
  [[nodiscard]] int GetValue() const { return value_; }
  // A value equal to the current one or outside [min, max] is ignored;
  // otherwise the bar takes it and repaints its own rectangle only.
  void SetValue(int value);
  void SetMinValue(int value);
  void SetMaxValue(int value);

 protected:
  void PaintStatusImage(cairo_t* cr) override;

  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  bool horizontal_ = true;
  Argb fore_colour_ = 0;
  std::string fore_image_;
};

}  // namespace ui
