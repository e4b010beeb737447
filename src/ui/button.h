#pragma once
// Button: a label that takes clicks. It tracks the hot (mouse over) and
// pushed (pressed) states, draws the image of its state ("normalimage",
// "hotimage", "pushedimage", "disabledimage") and text colours of its state,
// and sends "click" when a press is released over it while it is enabled.
#include "ui/label.h"

namespace ui {

class Button : public Label {
 public:
  Button();
  [[nodiscard]] std::string_view GetClass() const override { return "ButtonUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;

  // kStateHot, kStatePushed and kStateDisabled as they are now.
  [[nodiscard]] unsigned GetButtonState() const;
  void SetNormalImage(std::string image);
  void SetHotImage(std::string image);
  void SetPushedImage(std::string image);
  void SetDisabledImage(std::string image);
  [[nodiscard]] const std::string& GetNormalImage() const { return normal_image_; }

  // What a click does: sends "click". Options go on to change selection.
  virtual void Activate();

  void OnMouseEnter() override;
  void OnMouseLeave() override;
  void OnMouseDown(int x, int y) override;
  void OnMouseUp(int x, int y, bool inside) override;
  [[nodiscard]] bool TakesClicks() const override { return true; }

 protected:
  void PaintStatusImage(cairo_t* cr) override;
  [[nodiscard]] Argb CurrentTextColor() const override;

  bool hot_ = false;
  bool pushed_ = false;
  std::string normal_image_;
  std::string hot_image_;
  std::string pushed_image_;
  std::string disabled_image_;
  Argb hot_text_colour_ = 0;
  Argb pushed_text_colour_ = 0;
  Argb hot_bk_colour_ = 0;
};

}  // namespace ui
