/*
 * Renders a layout without a window. A bare PaintManager takes the DPI as its scale, builds and
 * attaches the layout, sizes its buffer from the layout's own window size, and writes the result
 * to a PNG file.
 */
#include "ui/layout_snapshot.h"

#include "ui/paint_manager.h"

namespace ui {

bool RenderLayoutToPng(std::string_view layout, const SnapshotOptions& options, const std::string& png_path,
                       std::string* error) {
  PaintManager manager;
  // 96 DPI is 100 percent; 144 DPI gives MulDiv(144, 100, 96) = 150.
  manager.SetScale(MulDiv(options.dpi, 100, 96));
  BuildResult built = BuildLayout(layout, manager, options.callback);
  if (!built.root) {
    if (error) *error = built.error;
    return false;
  }
  manager.AttachRoot(std::move(built.root));
  const Rect& in = options.layered_inset;
  manager.SetLayeredInset(Rect{MulDiv(in.left, options.dpi, 96), MulDiv(in.top, options.dpi, 96),
                               MulDiv(in.right, options.dpi, 96), MulDiv(in.bottom, options.dpi, 96)});
  // Read only after the root is attached, since the layout sets the window size; it is in layout
  // units, so it is scaled here.
  const Size size = manager.window_attributes().size;
  manager.Resize(manager.Scale(size.cx), manager.Scale(size.cy));
  if (!manager.SaveToPng(png_path)) {
    if (error) *error = "cannot write " + png_path;
    return false;
  }
  return true;
}

}  // namespace ui
