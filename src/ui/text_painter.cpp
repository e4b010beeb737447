/*
 * Lays out control text with Pango and draws it with cairo. MakeLayout builds a fresh layout from
 * a TextRun: a context on the thread's font map at 96 DPI with fixed font options, the run's font
 * or a default one, markup parsed when asked, and width, wrapping, ellipsis and alignment taken
 * from the style bits. MeasureText uses a throwaway layout. TextLayoutCache keeps one layout and
 * makes it anew in Update only when Fits finds that some input to shaping has changed. Paint and
 * InkBounds place the layout through the same LayoutOrigin, so the bounds match what is drawn.
 */
#include "ui/text_painter.h"

#include <pango/pangocairo.h>

#include "ui/font_config.h"
#include "ui/text_markup.h"

namespace ui {
namespace {

// Grey anti-aliasing with slight hinting and unhinted metrics: the same
// glyph shapes on every display and in every buffer.
void SetFontOptions(PangoContext* context) {
  // The context keeps its own copy of these options, so they are freed as soon as they are set.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

PangoLayout* MakeLayout(const TextRun& run, int width) {
  PangoContext* context = pango_font_map_create_context(ThreadFontMap());
  SetFontOptions(context);
  pango_cairo_context_set_resolution(context, 96);
  // The layout holds a reference to its context, so dropping this one leaves the context alive for
  // as long as the layout lives.
  PangoLayout* layout = pango_layout_new(context);
  g_object_unref(context);

  // Used when the run names no font, giving a 12-pixel "Sans".
  static const FontSpec kDefaultFont;
  const FontSpec& font = run.font != nullptr ? *run.font : kDefaultFont;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.face.c_str());
  // The pixel size is scaled by the DPI percentage and given in Pango units: size 12 at 150
  // percent gives 18 pixels, which is 18 × PANGO_SCALE.
  pango_font_description_set_absolute_size(desc, MulDiv(font.size, run.scale_percent, 100) * double(PANGO_SCALE));
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);

  // For plain text this list underlines the whole layout. On the markup path the parsed list
  // replaces it, so the underline is added again there.
  if (font.underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  bool set = false;
  if (run.markup) {
    const std::string markup = KitMarkupToPango(run.text);
    PangoAttrList* attrs = nullptr;
    char* plain = nullptr;
    if (pango_parse_markup(markup.c_str(), -1, 0, &attrs, &plain, nullptr, nullptr)) {
      pango_layout_set_text(layout, plain, -1);
      if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
      g_free(plain);
      set = true;
    }
  }
  // Reached for plain text and for markup that Pango fails to parse; the raw text, tags and all,
  // is then shown as written.
  if (!set) pango_layout_set_text(layout, run.text.data(), static_cast<int>(run.text.size()));

  // A single-line style wins over word breaking.
  const bool wrap = (run.style & kTextWordBreak) != 0 && (run.style & kTextSingleLine) == 0;
  if (wrap) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else if ((run.style & kTextEndEllipsis) != 0) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  // Pango alignment only takes effect with a set width. Layouts without one are aligned instead by
  // LayoutOrigin moving their x.
  if (wrap || (run.style & kTextEndEllipsis) != 0) {
    if (run.style & kTextCenter) {
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    } else if (run.style & kTextRight) {
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
    }
  }
  return layout;
}

// Where `layout` starts when placed in `rect` as the style says.
void LayoutOrigin(const Rect& rect, PangoLayout* layout, unsigned style, int& x, int& y) {
  int text_w = 0;
  int text_h = 0;
  pango_layout_get_pixel_size(layout, &text_w, &text_h);
  // A layout with no width set reports -1, so boxed means that Pango is already aligning inside
  // the width and x stays at the left edge.
  const bool boxed = pango_layout_get_width(layout) >= 0;
  x = rect.left;
  if (!boxed) {
    // In a rectangle 100 pixels wide, text 40 pixels wide starts 30 pixels in when centred and 40
    // pixels before the right edge when right-aligned.
    if (style & kTextCenter) x = rect.left + (rect.width() - text_w) / 2;
    if (style & kTextRight) x = rect.right - text_w;
  }
  y = rect.top;
  // If both vertical flags are set, bottom wins because it is applied last.
  if (style & kTextVCenter) y = rect.top + (rect.height() - text_h) / 2;
  if (style & kTextBottom) y = rect.bottom - text_h;
}

// Places `layout` in `rect` as the style says and draws it, clipped to the
// rectangle.
void ShowLayout(cairo_t* cr, const Rect& rect, PangoLayout* layout, unsigned style, Argb colour) {
  int x = 0;
  int y = 0;
  LayoutOrigin(rect, layout, style, x, y);
  // Save and restore keep the clip and the source colour from leaking into the caller's cairo
  // state.
  cairo_save(cr);
  cairo_rectangle(cr, rect.left, rect.top, rect.width(), rect.height());
  cairo_clip(cr);
  cairo_set_source_rgba(cr, RedOf(colour), GreenOf(colour), BlueOf(colour), AlphaOf(colour));
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

}  // namespace

// Not cached: each call lays the text out anew. `width` only matters when the style wraps or
// ellipsizes.
Size MeasureText(const TextRun& run, int width) {
  PangoLayout* layout = MakeLayout(run, width);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return Size{w, h};
}

TextLayoutCache::~TextLayoutCache() { Clear(); }

void TextLayoutCache::Clear() {
  if (layout_ != nullptr) g_object_unref(layout_);
  layout_ = nullptr;
}

// Every input to MakeLayout is compared. The font is compared by value, because the pointer may
// stay the same while its contents change. The text is compared by content, because run.text is
// only a view.
bool TextLayoutCache::Fits(const TextRun& run, int width) const {
  // The layout holds its context and the context its font map, so the map
  // it was made with cannot have been freed and its address reused.
  return layout_ != nullptr && pango_context_get_font_map(pango_layout_get_context(layout_)) == ThreadFontMap() &&
         width == width_ && run.scale_percent == scale_percent_ && run.style == style_ && run.markup == markup_ &&
         (run.font != nullptr) == has_font_ && (run.font == nullptr || *run.font == font_) && run.text == text_;
}

void TextLayoutCache::Update(const TextRun& run, int width) {
  if (Fits(run, width)) return;
  Clear();
  layout_ = MakeLayout(run, width);
  // The text is copied because run.text is a view that need not outlive this call.
  text_.assign(run.text);
  has_font_ = run.font != nullptr;
  font_ = has_font_ ? *run.font : FontSpec{};
  scale_percent_ = run.scale_percent;
  style_ = run.style;
  markup_ = run.markup;
  width_ = width;
}

void TextLayoutCache::Paint(cairo_t* cr, const Rect& rect, const TextRun& run, Argb colour) {
  // Nothing is drawn for empty text or an empty rectangle, and the kept layout is left as it was.
  if (run.text.empty() || rect.empty()) return;
  // The rectangle's width becomes the layout width, so resizing makes a new layout while moving
  // the rectangle does not.
  Update(run, rect.width());
  ShowLayout(cr, rect, layout_, run.style, colour);
}

Rect TextLayoutCache::InkBounds(const Rect& rect, const TextRun& run) {
  if (run.text.empty() || rect.empty()) return Rect{};
  Update(run, rect.width());
  int x = 0;
  int y = 0;
  LayoutOrigin(rect, layout_, run.style, x, y);
  PangoRectangle ink{};
  // Ink extents are relative to the layout's origin, so they are offset by the x and y that Paint
  // would use.
  pango_layout_get_pixel_extents(layout_, &ink, nullptr);
  if (ink.width <= 0 || ink.height <= 0) return Rect{};
  // Hinting and anti-aliasing may reach a little past the ink Pango reports.
  constexpr int kInkMarginPx = 2;
  // With the origin at (10,20) and ink at x 1, y 3, 30 wide and 12 high, the bounds span x 9 to 43
  // and y 21 to 37 before they are cut to the rectangle.
  const Rect bounds{x + ink.x - kInkMarginPx, y + ink.y - kInkMarginPx, x + ink.x + ink.width + kInkMarginPx,
                    y + ink.y + ink.height + kInkMarginPx};
  return bounds.Intersect(rect);
}

}  // namespace ui
