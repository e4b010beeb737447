#pragma once
// The program's own drawn controls: buttons, check boxes and icons painted
// with vector paths instead of bitmaps, so that they stay sharp at every
// DPI. Each is an ordinary control of the UI kit: a layout names it by tag
// (the tag is the class name without namespace, e.g. "CloseButton"), the
// window's builder callback makes it through CreateVectorControl, and the
// kit lays it out, routes its input and draws its text; the class replaces
// only the one paint step named at it and reads its own attributes (names
// without regard to case; any other name goes to the kit's base class).
//
// Colours are 32-bit ARGB in hexadecimal after "#", after "0x" or bare
// (ui::ParseColour); integers are decimal; thicknesses and ratios are
// decimal fractions. A value that does not parse leaves the attribute as it
// was. Pen widths given in layout units are multiplied by the DPI scale s,
// the window's scale in percent / 100 (1 while the control has no window).
//
// Like every control, these belong to one window and are touched only on
// its thread.
#include <cairo.h>

#include <memory>
#include <string_view>

#include "ui/button.h"
#include "ui/control.h"
#include "ui/option.h"
#include "ui/vertical_layout.h"

namespace vector_ctrl {

// The chevron's direction of an ExpandButton.
enum class Direction { kDown, kUp };

// Attributes and their defaults, one struct per class, with the layout
// attribute that sets each field beside it (the tables of
// vector_controls.cpp map one to the other).
struct RoundButtonStyle {
  int round_radius = 23;                     // "roundradius": kept; the shape uses half the height
  ui::Argb normal_bk_colour = 0xFF1A1A1A;    // "normalbkcolor"
  ui::Argb hover_bk_colour = 0xFF333333;     // "hoverbkcolor"
  ui::Argb pushed_bk_colour = 0xFF333333;    // "pushedbkcolor"
  ui::Argb disabled_bk_colour = 0xFFCCCCCC;  // "disabledbkcolor"
};

struct CircleCheckStyle {
  ui::Argb checked_colour = 0xFF0080FF;    // "checkedcolor": fill when selected
  ui::Argb unchecked_border = 0xFFCCCCCC;  // "uncheckedborder": ring when not
  int border_width = 1;                    // "borderwidth", layout units
};

struct FolderIconStyle {
  ui::Argb icon_colour = 0xFF999999;   // "iconcolor"
  ui::Argb hover_colour = 0xFF666666;  // "hovercolor"
};

struct CloseButtonStyle {
  ui::Argb cross_colour = 0xFF8A8A8A;  // "crosscolor"
  ui::Argb hover_bg = 0xFFF4F4F4;      // "hoverbg": disc when hot or pushed
  ui::Argb hover_cross = 0xFF8A8A8A;   // "hovercross"
  double cross_thickness = 1.5;        // "crossthickness", layout units
  int hover_size = 0;                  // "hoversize"; below 1: the smaller side
};

struct MinimumButtonStyle {
  ui::Argb line_colour = 0xFF8A8A8A;  // "linecolor"
  ui::Argb hover_bg = 0xFFF4F4F4;     // "hoverbg"
  ui::Argb hover_line = 0xFF8A8A8A;   // "hoverline"
  double line_thickness = 1.5;        // "linethickness", layout units
  int hover_size = 0;                 // "hoversize"; 0 or less: the smaller side
  double line_width_ratio = 0;        // "linewidthratio"; above 0: length = ratio x width
};

struct ExpandButtonStyle {
  ui::Argb arrow_colour = 0xFF0F0F0F;      // "arrowcolor"
  double arrow_thickness = 1.5;            // "arrowthickness", layout units
  Direction direction = Direction::kDown;  // "direction": "up" (any case) or down
};

struct GdiplusBgLayoutStyle {
  ui::Argb fill_colour = 0xFFE8F0FE;  // "fillcolor"
  int corner_radius = 0;              // "cornerradius", layout units; 0: square
};

// A pill-shaped button: its background is a rounded rectangle of radius
// half its height in the colour of its state; background and state images
// are not drawn. "normaltextcolor" sets the kit's text colour, white until
// a layout says otherwise.
class RoundButton : public ui::Button {
 public:
  RoundButton();
  [[nodiscard]] std::string_view GetClass() const override { return "RoundButtonUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const RoundButtonStyle& style() const { return style_; }
  // The fill of the state now: disabled, else pushed, else hot, else normal.
  [[nodiscard]] ui::Argb CurrentFill() const;

 protected:
  void PaintBkColor(cairo_t* cr) override;
  void PaintBkImage(cairo_t* /*cr*/) override {}
  void PaintStatusImage(cairo_t* /*cr*/) override {}

 private:
  RoundButtonStyle style_;
};

// A check box drawn as a rounded square centred in the control: filled with
// a white tick when selected, a thin ring when not. Hot, pushed and
// disabled look the same as normal.
class CircleCheck : public ui::Option {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "CircleCheckUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const CircleCheckStyle& style() const { return style_; }

 protected:
  void PaintStatusImage(cairo_t* cr) override;

 private:
  CircleCheckStyle style_;
};

// A folder outline with a short line inside; darker when hot. The
// background image is not drawn.
class FolderIcon : public ui::Button {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "FolderIconUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const FolderIconStyle& style() const { return style_; }

 protected:
  void PaintBkImage(cairo_t* /*cr*/) override {}
  void PaintStatusImage(cairo_t* cr) override;

 private:
  FolderIconStyle style_;
};

// A window's close cross, on a disc while hot or pushed; faded when
// disabled. Background colour and image are not drawn.
class CloseButton : public ui::Button {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "CloseButtonUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const CloseButtonStyle& style() const { return style_; }

 protected:
  void PaintBkColor(cairo_t* /*cr*/) override {}
  void PaintBkImage(cairo_t* /*cr*/) override {}
  void PaintStatusImage(cairo_t* cr) override;

 private:
  CloseButtonStyle style_;
};

// A window's minimise bar, on a disc while hot or pushed (also when
// disabled). Background colour and image are not drawn.
class MinimumButton : public ui::Button {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "MinimumButtonUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const MinimumButtonStyle& style() const { return style_; }

 protected:
  void PaintBkColor(cairo_t* /*cr*/) override {}
  void PaintBkImage(cairo_t* /*cr*/) override {}
  void PaintStatusImage(cairo_t* cr) override;

 private:
  MinimumButtonStyle style_;
};

// A chevron pointing down or up; the state does not change it. Background
// colour and image are not drawn.
class ExpandButton : public ui::Button {
 public:
  [[nodiscard]] std::string_view GetClass() const override { return "ExpandButtonUI"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const ExpandButtonStyle& style() const { return style_; }
  [[nodiscard]] Direction GetDirection() const { return style_.direction; }
  // Repaints only when the direction changes.
  void SetDirection(Direction direction);

 protected:
  void PaintBkColor(cairo_t* /*cr*/) override {}
  void PaintBkImage(cairo_t* /*cr*/) override {}
  void PaintStatusImage(cairo_t* cr) override;

 private:
  ExpandButtonStyle style_;
};

// The warning mark of a message card: an amber disc with a white bar and
// dot. It has no attributes of its own and a fixed size of 20 x 20 layout
// units; it paints itself whole (no background, text or border of the kit).
class WarningLogo : public ui::Control {
 public:
  static constexpr ui::Argb kFillColour = 0xFFFFC107;
  static constexpr ui::Argb kMarkColour = 0xFFFFFFFF;
  static constexpr int kSizeUnits = 20;

  WarningLogo();
  [[nodiscard]] std::string_view GetClass() const override { return "WarningLogo"; }
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void DoPaint(cairo_t* cr, const ui::Rect& dirty) override;
};

// A vertical layout whose background is a solid fill, with rounded corners
// when "cornerradius" is above 0. It answers the vertical layout's class
// name; background and state images are not drawn.
class GdiplusBgLayout : public ui::VerticalLayout {
 public:
  [[nodiscard]] bool HasInterface(std::string_view name) const override;
  void SetAttribute(std::string_view name, std::string_view value) override;
  [[nodiscard]] const GdiplusBgLayoutStyle& style() const { return style_; }

 protected:
  void PaintBkColor(cairo_t* cr) override;
  void PaintBkImage(cairo_t* /*cr*/) override {}
  void PaintStatusImage(cairo_t* /*cr*/) override {}

 private:
  GdiplusBgLayoutStyle style_;
};

// The control of a layout tag, compared without regard to case: "RoundButton",
// "CircleCheck", "FolderIcon", "CloseButton", "MinimumButton",
// "ExpandButton", "GdiplusBgLayout" or "WarningLogo", with its default
// attributes; null for any other tag. A window whose layouts may not use a
// tag (the main window knows no "WarningLogo") checks the tag before asking.
[[nodiscard]] std::unique_ptr<ui::Control> CreateVectorControl(std::string_view class_name);

}  // namespace vector_ctrl
