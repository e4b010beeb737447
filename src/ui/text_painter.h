#pragma once
// Text of the controls, laid out by Pango and drawn by cairo: a font of a
// layout's font table, alignment and line breaking as DrawText's flags say,
// plain or in the kit's markup (text_markup.h).
#include <cairo.h>

#include <string>
#include <string_view>

#include "ui/colour.h"
#include "ui/geometry.h"

namespace ui {

// One "Font" element of a layout; the size is in pixels at 96 DPI.
struct FontSpec {
  std::string face = "Sans";
  int size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// Text placement flags, the values of DrawText's.
enum TextStyle : unsigned {
  kTextLeft = 0x0,
  kTextCenter = 0x1,
  kTextRight = 0x2,
  kTextTop = 0x0,
  kTextVCenter = 0x4,
  kTextBottom = 0x8,
  kTextWordBreak = 0x10,
  kTextSingleLine = 0x20,
  kTextEndEllipsis = 0x8000,
};

struct TextRun {
  std::string_view text;
  const FontSpec* font = nullptr;
  int scale_percent = 100;
  unsigned style = kTextLeft | kTextVCenter | kTextSingleLine;
  bool markup = false;
};

// Draws `run` into `rect` (buffer pixels) in `colour`; markup colours win
// over it for their runs.
void PaintText(cairo_t* cr, const Rect& rect, const TextRun& run, Argb colour);
// The size the text takes when laid out in `width` pixels (word breaks as
// the style says).
[[nodiscard]] Size MeasureText(const TextRun& run, int width);

}  // namespace ui
