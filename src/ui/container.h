#pragma once
// Container: a control that owns child controls. Laid-out children fill the
// container's inner area (its rectangle less the "inset") one over another;
// float children sit at their float position from the container's top left.
// VerticalLayout and HorizontalLayout (their own headers) stack them instead.
#include <memory>
#include <vector>

#include "ui/control.h"

namespace ui {

class Container : public Control {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "ContainerUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  void SetManager(PaintManager* manager, Container* parent) override;

  // Children, in painting order (later ones on top).
  [[nodiscard]] int GetCount() const { return static_cast<int>(items_.size()); }
  [[nodiscard]] Control* GetItemAt(int index) const;
  // Index of `control` among the children; -1 when it is none of them.
  [[nodiscard]] int GetItemIndex(const Control* control) const;
  Control* Add(std::unique_ptr<Control> control);
  // Inserts at `index` (clamped to the end).
  Control* AddAt(std::unique_ptr<Control> control, int index);
  // Takes the child out of the tree and hands it back; null when it is none
  // of the children.
  std::unique_ptr<Control> Remove(Control* control);

  [[nodiscard]] const Rect& GetInset() const { return inset_; }
  void SetInset(const Rect& layout_inset);
  [[nodiscard]] int GetChildPadding() const { return child_padding_; }

  void SetPos(const Rect& rect) override;
  void DoPaint(cairo_t* cr, const Rect& dirty) override;
  [[nodiscard]] Control* FindControlAt(int x, int y) override;
  [[nodiscard]] Control* FindControlByName(std::string_view name) override;

 protected:
  // Places the laid-out (not float) visible children in `inner`.
  virtual void LayoutChildren(const Rect& inner);
  // Stacks those children along one axis (top to bottom, or left to right):
  // fixed sizes first, the rest of the line shared evenly among the others,
  // each child filling the cross axis unless it has a fixed size there.
  enum class Axis { kVertical, kHorizontal };
  void LayoutInLine(const Rect& inner, Axis axis);
  void PlaceFloat(Control* child);

  std::vector<std::unique_ptr<Control>> items_;
  Rect inset_;
  int child_padding_ = 0;
};

}  // namespace ui
