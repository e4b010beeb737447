#pragma once
// VerticalLayout: stacks its laid-out children from top to bottom. A child
// with a fixed height keeps it; the others share what is left equally. Each
// child is as wide as the inner area (less its padding) unless it has a
// fixed width.
#include "ui/container.h"

namespace ui {

class VerticalLayout : public Container {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "VerticalLayoutUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;

 protected:
  void LayoutChildren(const Rect& inner) override;
};

}  // namespace ui
