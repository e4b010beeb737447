#pragma once
// Option: a button with a selected state (a check box, or a radio button
// when it names a "group"). A click sends "click" first, while the option
// still shows its old state, then changes the selection, which sends
// "selectchanged".
#include "ui/button.h"

namespace ui {

class Option : public Button {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "OptionUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;

  [[nodiscard]] bool IsSelected() const { return selected_; }
  // Changes the state; with `notify`, sends "selectchanged" when it changed.
  // Selecting an option of a group unselects the others of that group.
  virtual void SetSelected(bool selected, bool notify = true);
  [[nodiscard]] const std::string& GetGroup() const { return group_; }
  void Activate() override;

 protected:
  void PaintStatusImage(cairo_t* cr) override;
  [[nodiscard]] Argb CurrentTextColor() const override;

  bool selected_ = false;
  std::string group_;
  std::string selected_image_;
  std::string selected_hot_image_;
  Argb selected_text_colour_ = 0;
  Argb selected_bk_colour_ = 0;
};

}  // namespace ui
