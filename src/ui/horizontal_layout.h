#pragma once
// HorizontalLayout: lines its laid-out children up from left to right. A
// child with a fixed width keeps it; the others share what is left equally.
// Each child is as high as the inner area (less its padding) unless it has
// a fixed height.
#include "ui/container.h"

namespace ui {

class HorizontalLayout : public Container {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "HorizontalLayoutUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;

 protected:
  void LayoutChildren(const Rect& inner) override;
};

}  // namespace ui
