/*
 * Provides controls drawn with cairo paths and pixel code rather than images. Each control keeps a
 * style struct that layout attributes fill through a table of names and member pointers.
 * ApplyAttribute matches names without regard to case and chooses a parser from the field's type,
 * and names that no table knows go to the base class's SetAttribute. The paint overrides share
 * helpers that save the context, set anti-aliasing and round pen caps, and build rounded paths,
 * and each override restores the context it saved. CreateVectorControl turns a layout tag into a
 * new control of the matching class and gives null for unknown tags.
 */
#include "vector_ctrl/vector_controls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "ui/attribute_text.h"
#include "ui/colour.h"
#include "ui/paint_manager.h"
#include "vector_ctrl/window_shadow.h"

namespace vector_ctrl {
namespace {

// ---------------------------------------------------------------------------
// Attribute tables: the name a layout uses and the style field it sets; the
// field's type says how the value is read.

template <typename Style>
struct AttributeRule {
  std::string_view name;
  // The alternative held in the variant picks the parser: colour, integer, floating point or
  // direction.
  std::variant<ui::Argb Style::*, int Style::*, double Style::*, Direction Style::*> field;
};

// Sets the field of `name` from `value`; false when the name is none of the
// table's. A value that does not parse leaves the field unchanged.
template <typename Style, std::size_t N>
bool ApplyAttribute(const std::array<AttributeRule<Style>, N>& table, Style& style, std::string_view name,
                    std::string_view value) {
  for (const AttributeRule<Style>& rule : table) {
    // The first rule whose name matches wins. It returns true even when its value fails to parse,
    // so the caller never also hands that name to the base class.
    if (!ui::EqualsNoCaseAscii(rule.name, name)) continue;
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(style.*member)>;
          if constexpr (std::is_same_v<Field, ui::Argb>) {
            if (auto colour = ui::ParseColour(value)) style.*member = *colour;
          } else if constexpr (std::is_same_v<Field, int>) {
            if (auto number = ui::ParseInt(value)) style.*member = *number;
          } else if constexpr (std::is_same_v<Field, double>) {
            if (auto number = ui::ParseDouble(value)) style.*member = *number;
          } else {
            // Only "up", in any case, gives kUp; every other value, even an empty one, gives
            // kDown.
            style.*member = ui::EqualsNoCaseAscii(value, "up") ? Direction::kUp : Direction::kDown;
          }
        },
        rule.field);
    return true;
  }
  return false;
}

// Each array's declared size must equal its number of entries. The names are the attribute
// spellings a layout uses, and the same name in two tables sets different style types.
constexpr std::array<AttributeRule<RoundButtonStyle>, 5> kRoundButtonAttributes{{
    {"roundradius", &RoundButtonStyle::round_radius},
    {"normalbkcolor", &RoundButtonStyle::normal_bk_colour},
    {"hoverbkcolor", &RoundButtonStyle::hover_bk_colour},
    {"pushedbkcolor", &RoundButtonStyle::pushed_bk_colour},
    {"disabledbkcolor", &RoundButtonStyle::disabled_bk_colour},
}};

constexpr std::array<AttributeRule<CircleCheckStyle>, 3> kCircleCheckAttributes{{
    {"checkedcolor", &CircleCheckStyle::checked_colour},
    {"uncheckedborder", &CircleCheckStyle::unchecked_border},
    {"borderwidth", &CircleCheckStyle::border_width},
}};

constexpr std::array<AttributeRule<FolderIconStyle>, 2> kFolderIconAttributes{{
    {"iconcolor", &FolderIconStyle::icon_colour},
    {"hovercolor", &FolderIconStyle::hover_colour},
}};

constexpr std::array<AttributeRule<CloseButtonStyle>, 5> kCloseButtonAttributes{{
    {"crosscolor", &CloseButtonStyle::cross_colour},
    {"hoverbg", &CloseButtonStyle::hover_bg},
    {"hovercross", &CloseButtonStyle::hover_cross},
    {"crossthickness", &CloseButtonStyle::cross_thickness},
    {"hoversize", &CloseButtonStyle::hover_size},
}};

constexpr std::array<AttributeRule<MinimumButtonStyle>, 6> kMinimumButtonAttributes{{
    {"linecolor", &MinimumButtonStyle::line_colour},
    {"hoverbg", &MinimumButtonStyle::hover_bg},
    {"hoverline", &MinimumButtonStyle::hover_line},
    {"linethickness", &MinimumButtonStyle::line_thickness},
    {"hoversize", &MinimumButtonStyle::hover_size},
    {"linewidthratio", &MinimumButtonStyle::line_width_ratio},
}};

constexpr std::array<AttributeRule<ExpandButtonStyle>, 3> kExpandButtonAttributes{{
    {"arrowcolor", &ExpandButtonStyle::arrow_colour},
    {"arrowthickness", &ExpandButtonStyle::arrow_thickness},
    {"direction", &ExpandButtonStyle::direction},
}};

constexpr std::array<AttributeRule<GdiplusBgLayoutStyle>, 2> kGdiplusBgLayoutAttributes{{
    {"fillcolor", &GdiplusBgLayoutStyle::fill_colour},
    {"cornerradius", &GdiplusBgLayoutStyle::corner_radius},
}};

// ---------------------------------------------------------------------------
// Drawing helpers.

// The DPI scale s of a control: its window's scale in percent / 100, or 1.
double DpiScale(const ui::Control& control) {
  const ui::PaintManager* manager = control.GetManager();
  // A window scale of 150 gives 1.5. A control not yet attached to a manager draws at 1.
  return manager != nullptr ? manager->GetScale() / 100.0 : 1.0;
}

void SetSource(cairo_t* cr, ui::Argb colour) {
  cairo_set_source_rgba(cr, ui::RedOf(colour), ui::GreenOf(colour), ui::BlueOf(colour), ui::AlphaOf(colour));
}

// The two smoothing presets: filled shapes and the tick get the finest
// anti-aliasing, the window buttons' strokes the ordinary one.
enum class Quality { kHigh, kAntiAlias };

// Saves the context and sets the preset and a pen with round caps (and
// round joins when `round_joins`); the caller restores.
void BeginDrawing(cairo_t* cr, Quality quality, bool round_joins) {
  cairo_save(cr);
  // Any path left on the context is dropped, so the first shape drawn does not join stray
  // segments.
  cairo_new_path(cr);
  // kHigh maps to CAIRO_ANTIALIAS_BEST and kAntiAlias to CAIRO_ANTIALIAS_GOOD.
  cairo_set_antialias(cr, quality == Quality::kHigh ? CAIRO_ANTIALIAS_BEST : CAIRO_ANTIALIAS_GOOD);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, round_joins ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
}

// A 90-degree arc in the bounding square (x, y, d, d), starting at
// `start_degrees` (clockwise from the positive x axis, y pointing down),
// joined to the current point by a line.
void AddQuarterArc(cairo_t* cr, double x, double y, double d, double start_degrees) {
  const double r = d / 2;
  const double start = start_degrees * M_PI / 180;
  // cairo_arc draws a line from the current point to the arc's start. For example, d=8 with start
  // 180 covers pi to 3pi/2 around (x+4, y+4), which is the top left corner with y pointing down.
  cairo_arc(cr, x + r, y + r, r, start, start + M_PI / 2);
}

// Four quarter arcs of radius r at the corners of (x, y, w, h), closed.
void AddRoundRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  // The corners go clockwise from the top left. The lines cairo_arc adds between them form the
  // four straight edges, and close_path adds the left edge.
  const double d = 2 * r;
  cairo_new_sub_path(cr);
  AddQuarterArc(cr, x, y, d, 180);
  AddQuarterArc(cr, x + w - d, y, d, 270);
  AddQuarterArc(cr, x + w - d, y + h - d, d, 0);
  AddQuarterArc(cr, x, y + h - d, d, 90);
  cairo_close_path(cr);
}

void FillCircle(cairo_t* cr, double cx, double cy, double radius, ui::Argb colour) {
  // The new sub-path keeps the circle from being joined by a line to the previous current point.
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
  SetSource(cr, colour);
  cairo_fill(cr);
}

// The same colour at half its alpha; alpha 0 counts as opaque.
ui::Argb HalfAlpha(ui::Argb colour) {
  // For example, 0x80112233 has alpha 128 and becomes 0x40112233. An alpha of 0 is read as 255,
  // giving 0x7F in the top byte.
  unsigned alpha = colour >> 24;
  if (alpha == 0) alpha = 255;
  return ((alpha / 2) << 24) | (colour & 0x00FFFFFFu);
}

}  // namespace

// ---------------------------------------------------------------------------
// RoundButton

RoundButton::RoundButton() { text_colour_ = 0xFFFFFFFF; }

bool RoundButton::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "RoundButton") || ui::Button::HasInterface(name);
}

void RoundButton::SetAttribute(std::string_view name, std::string_view value) {
  // The text colour belongs to the Button base, not to style_, so it is read here before the table
  // and set through SetTextColor.
  if (ui::EqualsNoCaseAscii(name, "normaltextcolor")) {
    if (auto colour = ui::ParseColour(value)) SetTextColor(*colour);
    return;
  }
  if (ApplyAttribute(kRoundButtonAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::Button::SetAttribute(name, value);
}

ui::Argb RoundButton::CurrentFill() const {
  // The states rank disabled, then pushed, then hover, then normal.
  if (!IsEnabled()) return style_.disabled_bk_colour;
  if (pushed_) return style_.pushed_bk_colour;
  if (hot_) return style_.hover_bk_colour;
  return style_.normal_bk_colour;
}

void RoundButton::PaintBkColor(cairo_t* cr) {
  const double w = rect_.width();
  const double h = rect_.height();
  if (w <= 0 || h <= 0) return;
  BeginDrawing(cr, Quality::kHigh, false);
  // A radius of half the height makes semicircular ends, so 120x32 gives a pill with radius 16.
  AddRoundRectPath(cr, rect_.left, rect_.top, w, h, h / 2);
  SetSource(cr, CurrentFill());
  cairo_fill(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// CircleCheck

bool CircleCheck::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "CircleCheck") || ui::Option::HasInterface(name);
}

void CircleCheck::SetAttribute(std::string_view name, std::string_view value) {
  if (ApplyAttribute(kCircleCheckAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::Option::SetAttribute(name, value);
}

void CircleCheck::PaintStatusImage(cairo_t* cr) {
  const int w = rect_.width();
  const int h = rect_.height();
  if (w <= 0 || h <= 0) return;
  // The box is the largest square centred in the rectangle. For example, 20x16 gives size 16
  // placed 2 pixels in from the left.
  const int size = std::min(w, h);
  const int x = rect_.left + (w - size) / 2;
  const int y = rect_.top + (h - size) / 2;
  const double s = DpiScale(*this);
  // The corner radius is 4 at scale 1 and grows with DPI, but never passes half the box. At scale
  // 1.5 a 16-pixel box gets radius 6.
  const float radius = static_cast<float>(std::min(size / 2.0, std::max(0.0, 4 * s)));
  const ui::Argb colour = selected_ ? style_.checked_colour : style_.unchecked_border;
  // The ring is at least 1 pixel, so a border_width of 0.5 at scale 1 still gives 1.
  const float ring = static_cast<float>(std::max(1.0, style_.border_width * s));
  const float inner_side = static_cast<float>(size) - 2 * ring;

  // The box is drawn pixel by pixel from the coverage of the rounded square
  // (less the inner square for the ring), which keeps a 1-pixel ring even
  // at 96 DPI instead of a blurred 2-pixel one.
  cairo_surface_t* box = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  // If the scratch surface cannot be made, nothing is painted for this frame.
  if (cairo_surface_status(box) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(box);
    return;
  }
  // cairo requires a flush before its pixel data is touched directly; mark_dirty below reports the
  // writes back.
  cairo_surface_flush(box);
  unsigned char* data = cairo_image_surface_get_data(box);
  const int stride = cairo_image_surface_get_stride(box);
  const unsigned colour_alpha = colour >> 24;
  for (int py = 0; py < size; ++py) {
    // Rows are addressed by stride, because cairo may pad each row beyond size*4 bytes.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(py) * stride);
    for (int px = 0; px < size; ++px) {
      // Coverage is treated as an amount from 0 to 255, scaled by the colour's alpha below.
      const int coverage = RoundRectCoverage(px, py, 0, 0, static_cast<float>(size), static_cast<float>(size), radius);
      int amount = coverage;
      // An unchecked box removes the inner square's coverage, which leaves only the ring; a
      // checked box stays fully filled.
      if (!selected_) {
        const int inner = inner_side > 0 ? RoundRectCoverage(px, py, ring, ring, inner_side, inner_side,
                                                             std::max(0.0f, radius - ring))
                                         : 0;
        amount = inner < coverage ? coverage - inner : 0;
      }
      // CAIRO_FORMAT_ARGB32 stores premultiplied colour, so each channel is scaled by a. With
      // amount 128 and alpha 255, a is 128, and a red of 0x40 becomes 32.
      const unsigned a = (static_cast<unsigned>(amount) * colour_alpha + 127) / 255;
      const auto channel = [&](int shift) { return ((((colour >> shift) & 0xFFu) * a + 127) / 255) << shift; };
      // A pixel with no coverage is written fully transparent.
      row[px] = amount > 0 ? (a << 24) | channel(16) | channel(8) | channel(0) : 0;
    }
  }
  cairo_surface_mark_dirty(box);
  cairo_save(cr);
  cairo_set_source_surface(cr, box, x, y);
  // The nearest filter with whole-pixel x and y copies the pixels one to one, so the ring is not
  // blurred by resampling.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, x, y, size, size);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(box);

  if (!selected_) return;
  const double l = size / 2.0;
  BeginDrawing(cr, Quality::kHigh, true);
  const double cx = x + l;
  const double cy = y + l;
  // The tick's points are fractions of half the box. For example, size 16 gives l=8, a start at
  // (cx-3.04, cy+0.32) and a pen width of 1.76.
  cairo_move_to(cr, cx - 0.38 * l, cy + 0.04 * l);
  cairo_line_to(cr, cx - 0.1 * l, cy + 0.34 * l);
  cairo_line_to(cr, cx + 0.42 * l, cy - 0.3 * l);
  cairo_set_line_width(cr, 0.22 * l);
  SetSource(cr, 0xFFFFFFFF);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// FolderIcon

bool FolderIcon::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "FolderIcon") || ui::Button::HasInterface(name);
}

void FolderIcon::SetAttribute(std::string_view name, std::string_view value) {
  if (ApplyAttribute(kFolderIconAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::Button::SetAttribute(name, value);
}

void FolderIcon::PaintStatusImage(cairo_t* cr) {
  const double w = rect_.width();
  const double h = rect_.height();
  if (w <= 0 || h <= 0) return;
  // The pen p is 1.6 scaled. The outline sits in a box of 76% by 70% of the control, shrunk by p
  // so the stroke stays inside it. At 20x20 and scale 1, bw is 13.6, bh is 12.4 and x0 is left
  // plus 3.2.
  const double p = 1.6 * DpiScale(*this);
  const double bw = 0.76 * w - p;
  const double bh = 0.7 * h - p;
  const double x0 = rect_.left + (w - 0.76 * w) / 2 + p / 2;
  const double y0 = rect_.top + (h - 0.7 * h) / 2 + p / 2;
  const double y1 = y0 + bh;
  const double y2 = y0 + 0.2 * bh;  // top of the body right of the tab
  // The corner radius is 14% of the body height.
  const double c = 0.14 * bh;
  const double d = 2 * c;

  BeginDrawing(cr, Quality::kHigh, true);
  cairo_set_line_width(cr, p);
  SetSource(cr, hot_ ? style_.hover_colour : style_.icon_colour);
  cairo_new_sub_path(cr);
  AddQuarterArc(cr, x0, y0, d, 180);
  // The tab's top runs to 42% of the width, then slopes down to the body's top at 60%, which lies
  // 20% of the body height lower.
  AddQuarterArc(cr, x0 + 0.42 * bw - d, y0, d, 270);
  cairo_line_to(cr, x0 + 0.42 * bw + 0.18 * bw, y2);  // the tab's slope
  AddQuarterArc(cr, x0 + bw - d, y2, d, 270);
  AddQuarterArc(cr, x0 + bw - d, y1 - d, d, 0);
  AddQuarterArc(cr, x0, y1 - d, d, 90);
  cairo_close_path(cr);
  cairo_stroke(cr);
  // The inner line sits 80% of the way down the body below the tab and spans from 50% to 83% of
  // the width.
  const double line_y = y2 + 0.8 * (y1 - y2);
  cairo_move_to(cr, x0 + 0.5 * bw, line_y);
  cairo_line_to(cr, x0 + 0.83 * bw, line_y);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// CloseButton

bool CloseButton::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "CloseButton") || ui::Button::HasInterface(name);
}

void CloseButton::SetAttribute(std::string_view name, std::string_view value) {
  if (ApplyAttribute(kCloseButtonAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::Button::SetAttribute(name, value);
}

void CloseButton::PaintStatusImage(cairo_t* cr) {
  const double s = DpiScale(*this);
  const unsigned state = GetButtonState();
  // The control counts as disabled if either the control or its button state says so.
  const bool dim = !IsEnabled() || (state & ui::kStateDisabled) != 0;
  const bool lit = !dim && (state & (ui::kStateHot | ui::kStatePushed)) != 0;
  const double cx = rect_.left + rect_.width() / 2.0;
  const double cy = rect_.top + rect_.height() / 2.0;
  // A hover_size of 1 or more is a size in layout units scaled by DPI. Anything less uses the
  // smaller side of the control, which is already in pixels.
  const double size = style_.hover_size >= 1 ? style_.hover_size * s : std::min(rect_.width(), rect_.height());

  BeginDrawing(cr, Quality::kAntiAlias, false);
  if (lit) FillCircle(cr, cx, cy, size / 2, style_.hover_bg);
  // Each arm reaches 39% of the circle's radius from the centre; a size of 24 gives k = 4.68.
  const double k = 0.39 * size / 2;
  ui::Argb colour = lit ? style_.hover_cross : style_.cross_colour;
  // A disabled button draws the normal cross colour at half alpha, whatever the hover state.
  if (dim) colour = HalfAlpha(style_.cross_colour);
  cairo_set_line_width(cr, style_.cross_thickness * s);
  SetSource(cr, colour);
  cairo_move_to(cr, cx - k, cy - k);
  cairo_line_to(cr, cx + k, cy + k);
  cairo_move_to(cr, cx + k, cy - k);
  cairo_line_to(cr, cx - k, cy + k);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// MinimumButton

bool MinimumButton::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "MinimumButton") || ui::Button::HasInterface(name);
}

void MinimumButton::SetAttribute(std::string_view name, std::string_view value) {
  if (ApplyAttribute(kMinimumButtonAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::Button::SetAttribute(name, value);
}

void MinimumButton::PaintStatusImage(cairo_t* cr) {
  const double s = DpiScale(*this);
  const bool lit = (GetButtonState() & (ui::kStateHot | ui::kStatePushed)) != 0;
  const double w = rect_.width();
  const double cx = rect_.left + w / 2;
  const double cy = rect_.top + rect_.height() / 2.0;
  // A hover_size above 0 is scaled by DPI; otherwise the smaller side of the control is used.
  const double size = style_.hover_size > 0 ? style_.hover_size * s : std::min(rect_.width(), rect_.height());

  BeginDrawing(cr, Quality::kAntiAlias, false);
  if (lit) FillCircle(cr, cx, cy, size / 2, style_.hover_bg);
  const double k = (style_.line_width_ratio > 0 ? style_.line_width_ratio * w : 0.39 * size) / 2;
  cairo_set_line_width(cr, style_.line_thickness * s);
  SetSource(cr, lit ? style_.hover_line : style_.line_colour);
  cairo_move_to(cr, cx - k, cy);
  cairo_line_to(cr, cx + k, cy);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// ExpandButton

bool ExpandButton::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "ExpandButton") || ui::Button::HasInterface(name);
}

void ExpandButton::SetAttribute(std::string_view name, std::string_view value) {
  if (ApplyAttribute(kExpandButtonAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::Button::SetAttribute(name, value);
}

void ExpandButton::SetDirection(Direction direction) {
  // Setting the same direction again is ignored, so no repaint is queued.
  if (style_.direction == direction) return;
  style_.direction = direction;
  Invalidate();
}

void ExpandButton::PaintStatusImage(cairo_t* cr) {
  const double w = rect_.width();
  const double h = rect_.height();
  if (w <= 0 || h <= 0) return;
  const double cx = rect_.left + w / 2;
  const double cy = rect_.top + h / 2;
  // The chevron spans 80% of the width and 38% of the height. Pointing up it runs from the lower
  // ends to an upper tip, and pointing down the reverse.
  const double xl = cx - 0.4 * w;
  const double xr = cx + 0.4 * w;
  const double yu = cy - 0.19 * h;
  const double yd = cy + 0.19 * h;
  const bool up = style_.direction == Direction::kUp;

  BeginDrawing(cr, Quality::kAntiAlias, true);
  cairo_set_line_width(cr, style_.arrow_thickness * DpiScale(*this));
  SetSource(cr, style_.arrow_colour);
  cairo_move_to(cr, xl, up ? yd : yu);
  cairo_line_to(cr, cx, up ? yu : yd);
  cairo_line_to(cr, xr, up ? yd : yu);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// WarningLogo

WarningLogo::WarningLogo() {
  // Both dimensions are fixed at kSizeUnits.
  SetFixedWidth(kSizeUnits);
  SetFixedHeight(kSizeUnits);
}

bool WarningLogo::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "WarningLogo") || ui::Control::HasInterface(name);
}

void WarningLogo::DoPaint(cairo_t* cr, const ui::Rect& dirty) {
  // Painting is skipped when the control is hidden or lies outside the dirty rectangle.
  if (!IsVisible() || rect_.Intersect(dirty).empty()) return;
  const double radius = std::min(rect_.width(), rect_.height()) / 2.0;
  const double cx = rect_.left + rect_.width() / 2.0;
  const double cy = rect_.top + rect_.height() / 2.0;
  BeginDrawing(cr, Quality::kHigh, false);
  FillCircle(cr, cx, cy, radius, kFillColour);
  // The bar's pen and the dot keep their pixel size at every DPI; the bar
  // ends flat, so it spans exactly from its start to its end.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_width(cr, 2);
  SetSource(cr, kMarkColour);
  // The bar runs from 0.48 of the radius above the centre to 0.12 below it, and the dot of radius
  // 1.2 sits 0.4 of the radius below the centre.
  cairo_move_to(cr, cx, cy - 0.48 * radius);
  cairo_line_to(cr, cx, cy + 0.12 * radius);
  cairo_stroke(cr);
  FillCircle(cr, cx, cy + 0.4 * radius, 1.2, kMarkColour);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// GdiplusBgLayout

bool GdiplusBgLayout::HasInterface(std::string_view name) const {
  return ui::EqualsNoCaseAscii(name, "GdiplusBgLayout") || ui::VerticalLayout::HasInterface(name);
}

void GdiplusBgLayout::SetAttribute(std::string_view name, std::string_view value) {
  if (ApplyAttribute(kGdiplusBgLayoutAttributes, style_, name, value)) {
    Invalidate();
    return;
  }
  ui::VerticalLayout::SetAttribute(name, value);
}

void GdiplusBgLayout::PaintBkColor(cairo_t* cr) {
  const double w = rect_.width();
  const double h = rect_.height();
  if (w <= 0 || h <= 0) return;
  BeginDrawing(cr, Quality::kHigh, false);
  // A corner radius of zero or less fills a plain rectangle; otherwise the radius is scaled by
  // DPI.
  if (style_.corner_radius <= 0) {
    cairo_rectangle(cr, rect_.left, rect_.top, w, h);
  } else {
    AddRoundRectPath(cr, rect_.left, rect_.top, w, h, style_.corner_radius * DpiScale(*this));
  }
  SetSource(cr, style_.fill_colour);
  cairo_fill(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------
// The tag table of the builder callback.

namespace {

// Pairs a layout tag with the factory function that makes its control.
struct TagRule {
  std::string_view tag;
  std::unique_ptr<ui::Control> (*make)();
};

// Each instance is a plain function, so its address fits the function pointer in the constexpr tag
// table.
template <typename T>
std::unique_ptr<ui::Control> Make() {
  return std::make_unique<T>();
}

constexpr std::array<TagRule, 8> kTags{{
    {"RoundButton", &Make<RoundButton>},
    {"CircleCheck", &Make<CircleCheck>},
    {"FolderIcon", &Make<FolderIcon>},
    {"CloseButton", &Make<CloseButton>},
    {"MinimumButton", &Make<MinimumButton>},
    {"ExpandButton", &Make<ExpandButton>},
    {"GdiplusBgLayout", &Make<GdiplusBgLayout>},
    {"WarningLogo", &Make<WarningLogo>},
}};

}  // namespace

std::unique_ptr<ui::Control> CreateVectorControl(std::string_view class_name) {
  for (const TagRule& rule : kTags) {
    // Tags are compared without regard to case. An unknown tag gives null, so a caller can try
    // other factories.
    if (ui::EqualsNoCaseAscii(rule.tag, class_name)) return rule.make();
  }
  return nullptr;
}

}  // namespace vector_ctrl
