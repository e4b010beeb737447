#pragma once
// Edit: a one-line text field as the installer uses it, for display: it
// shows its text (with the label's font, colours and text padding) on its
// background. Typing is not taken; "readonly", "password" and
// "nativebkcolor" are kept as attributes.
#include "ui/label.h"

namespace ui {

class Edit : public Label {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "EditUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
};

}  // namespace ui
