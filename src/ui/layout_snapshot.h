#pragma once
// Renders a layout of the process-wide skin archive, in its initial state,
// to a PNG file without a window or a display: the check a golden picture
// of a product layout needs.
#include <string>
#include <string_view>

#include "ui/dialog_builder.h"
#include "ui/geometry.h"

namespace ui {

struct SnapshotOptions {
  int dpi = 96;
  // The layered inset in layout units (scaled by dpi / 96 as the windows
  // scale theirs).
  Rect layered_inset;
  // Makes the program's own controls; null: the kit's only.
  IDialogBuilderCallback* callback = nullptr;
};

// False, with `error` set, when the layout does not build or the file
// cannot be written.
[[nodiscard]] bool RenderLayoutToPng(std::string_view layout, const SnapshotOptions& options,
                                     const std::string& png_path, std::string* error);

}  // namespace ui
