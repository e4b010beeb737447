#pragma once
// Text of the controls, laid out by Pango and drawn by cairo: a font of a
// layout's font table, alignment and line breaking as DrawText's flags say,
// plain or in the kit's markup (text_markup.h).
#include <cairo.h>

#include <string>
#include <string_view>

#include "ui/colour.h"
#include "ui/geometry.h"

// Pango's layout, as pango-layout.h declares it.
typedef struct _PangoLayout PangoLayout;

namespace ui {

// One "Font" element of a layout; the size is in pixels at 96 DPI.
struct FontSpec {
  std::string face = "Sans";
  int size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const FontSpec&) const = default;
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

// The size the text takes when laid out in `width` pixels (word breaks as
// the style says).
[[nodiscard]] Size MeasureText(const TextRun& run, int width);

// One control's text, laid out once and kept between frames. Laying text
// out (itemising, shaping, breaking) costs more than drawing it, and a
// window's texts rarely change, so Paint reuses the kept layout while
// everything that shapes it is as it was when it was made:
//
//   | kept from the run or the call | why a change makes it anew       |
//   | ----------------------------- | -------------------------------- |
//   | text, markup flag             | other glyphs, other attributes   |
//   | font (by value)               | face, size, weight, underline    |
//   | DPI scale                     | the font's pixel size            |
//   | style                         | wrapping, ellipsis, alignment    |
//   | width of the text's rectangle | where lines break or are cut     |
//   | the thread's font map         | the fonts changed (FontsChanged) |
//
// The colour and the rectangle's place are applied at each Paint and make
// nothing anew.
//
// Owned by one control; used on its window's thread only.
class TextLayoutCache {
 public:
  TextLayoutCache() = default;
  ~TextLayoutCache();
  TextLayoutCache(const TextLayoutCache&) = delete;
  TextLayoutCache& operator=(const TextLayoutCache&) = delete;

  // Draws `run` into `rect` (buffer pixels) in `colour`, clipped to the
  // rectangle; markup colours win over it for their runs. Makes the layout
  // anew first when it is stale.
  void Paint(cairo_t* cr, const Rect& rect, const TextRun& run, Argb colour);
  // The part of `rect` that Paint with the same arguments may draw on: the
  // text's ink with a margin, within the rectangle; empty when it draws
  // nothing. Makes the layout anew first when it is stale.
  [[nodiscard]] Rect InkBounds(const Rect& rect, const TextRun& run);
  // Drops the kept layout (the next Paint makes one).
  void Clear();

 private:
  [[nodiscard]] bool Fits(const TextRun& run, int width) const;
  // Makes the layout anew unless it fits.
  void Update(const TextRun& run, int width);

  PangoLayout* layout_ = nullptr;
  std::string text_;
  FontSpec font_;
  bool has_font_ = false;
  int scale_percent_ = 0;
  unsigned style_ = 0;
  bool markup_ = false;
  int width_ = 0;
};

}  // namespace ui
