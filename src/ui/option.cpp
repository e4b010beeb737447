/*
 * Handles the two-state option control and its grouping. SetSelected keeps radio groups to one
 * selected member by walking the whole control tree from the manager's root. Activate runs the
 * button's own activation first and only then changes the state, so anything that runs during that
 * activation still sees the old state. Attributes set the state, the group and the selected look,
 * and the selected look is applied in CurrentTextColor and PaintStatusImage.
 */
#include "ui/option.h"

#include <functional>

#include "ui/attribute_text.h"
#include "ui/container.h"
#include "ui/notify.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

// Visits depth first in pre-order: a container comes before its children, and the children come in
// index order.
void ForEachControl(Control* root, const std::function<void(Control*)>& visit) {
  if (root == nullptr) return;
  visit(root);
  if (auto* container = dynamic_cast<Container*>(root)) {
    for (int i = 0; i < container->GetCount(); ++i) ForEachControl(container->GetItemAt(i), visit);
  }
}

}  // namespace

bool Option::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "Option") || Button::HasInterface(name);
}

void Option::SetAttribute(std::string_view name, std::string_view value) {
  if (EqualsNoCaseAscii(name, "selected")) {
    // The notify flag is false, so markup never sends "selectchanged". Selecting here still clears
    // other group members that are already in the tree.
    SetSelected(ParseBool(value), false);
  } else if (EqualsNoCaseAscii(name, "group")) {
    group_ = std::string(value);
  } else if (EqualsNoCaseAscii(name, "selectedimage")) {
    selected_image_ = std::string(value);
    Invalidate();
  } else if (EqualsNoCaseAscii(name, "selectedhotimage")) {
    selected_hot_image_ = std::string(value);
    Invalidate();
  } else if (EqualsNoCaseAscii(name, "selectedtextcolor")) {
    // An unparsable colour gives 0, which CurrentTextColor reads as "not set".
    selected_text_colour_ = ParseColour(value).value_or(0);
  } else if (EqualsNoCaseAscii(name, "selectedbkcolor")) {
    selected_bk_colour_ = ParseColour(value).value_or(0);
  }
  // Every attribute is also passed on, so Button sees the option's own names as well.
  Button::SetAttribute(name, value);
}

void Option::SetSelected(bool selected, bool notify) {
  // This early return also ends the recursion below, because members that are already unselected
  // return here at once.
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  if (selected_ && !group_.empty() && manager_ != nullptr) {
    ForEachControl(manager_->GetRoot(), [this](Control* c) {
      auto* other = dynamic_cast<Option*>(c);
      // Other members are cleared without notifying. For example, in group "g" with A selected,
      // selecting B clears A silently, C returns at once, and only B sends "selectchanged".
      if (other != nullptr && other != this && other->group_ == group_) other->SetSelected(false, false);
    });
  }
  if (notify && manager_ != nullptr) manager_->SendNotify(this, kNotifySelectChanged);
}

void Option::Activate() {
  Button::Activate();
  if (!group_.empty()) {
    // A grouped option stays selected when activated again; SetSelected returns early and sends
    // nothing.
    SetSelected(true);
  } else {
    SetSelected(!selected_);
  }
}

Argb Option::CurrentTextColor() const {
  if (selected_ && IsEnabled() && selected_text_colour_ != 0) return selected_text_colour_;
  return Button::CurrentTextColor();
}

void Option::PaintStatusImage(cairo_t* cr) {
  if (selected_) {
    // The top byte is the alpha. A colour with zero alpha, including an unset 0, paints no fill.
    if ((selected_bk_colour_ >> 24) != 0) {
      cairo_set_source_rgba(cr, RedOf(selected_bk_colour_), GreenOf(selected_bk_colour_), BlueOf(selected_bk_colour_),
                            AlphaOf(selected_bk_colour_));
      cairo_rectangle(cr, rect_.left, rect_.top, rect_.width(), rect_.height());
      cairo_fill(cr);
    }
    // The hot image is tried first. When DrawImage reports false, the plain selected image is
    // tried, and after that the button's status image.
    if (hot_ && DrawImage(cr, selected_hot_image_)) return;
    if (DrawImage(cr, selected_image_)) return;
  }
  Button::PaintStatusImage(cr);
}

}  // namespace ui
