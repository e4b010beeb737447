#pragma once
// Builds a window's control tree from a layout of the skin archive (UTF-8
// XML, a byte-order mark allowed): the root element "Window" with its
// window attributes, "Font" elements (the window's font table), "Default"
// elements (attributes every control of a kind starts with) and one root
// control. Tags of the kit's own kinds make its controls; any other tag is
// offered to the builder callback, and a tag neither knows is left out with
// its children (and logged).
#include <memory>
#include <string>
#include <string_view>

#include "ui/control.h"

namespace ui {

class PaintManager;

// The window's hook for tags the kit does not know.
class IDialogBuilderCallback {
 public:
  // A new control for the tag `class_name`, or null to leave it to the kit.
  virtual std::unique_ptr<Control> CreateControl(std::string_view class_name) = 0;

 protected:
  ~IDialogBuilderCallback() = default;
};

// The kit's own control of a tag (Control, Label, Text, Button, Option,
// CheckBox, Edit, Progress, Container, VerticalLayout, HorizontalLayout);
// null for any other tag.
[[nodiscard]] std::unique_ptr<Control> CreateKitControl(std::string_view class_name);

struct BuildResult {
  std::unique_ptr<Control> root;
  // Why there is no root: "<layout>: <reason>".
  std::string error;
};

// Builds the layout named `layout` of the process-wide skin archive into
// `manager` (window attributes and fonts) and returns its root, not yet
// attached. `callback` may be null.
[[nodiscard]] BuildResult BuildLayout(std::string_view layout, PaintManager& manager, IDialogBuilderCallback* callback);
// The same from layout text in hand.
[[nodiscard]] BuildResult BuildLayoutFromText(std::string_view layout_name, std::string_view xml, PaintManager& manager,
                                              IDialogBuilderCallback* callback);

}  // namespace ui
