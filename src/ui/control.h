#pragma once
// Control: the base of every element of a window's control tree. It owns
// its place (float position or laid out by its container, padding, fixed
// size), visibility, enabled state, background colour and image, border,
// text and the attributes a layout or code sets, and paints itself into the
// window's buffer. The kinds of the kit (label.h, button.h, option.h,
// edit.h, progress.h, container.h ...) and the program's own controls
// derive from it.
//
// A control belongs to one window (its paint manager) and is touched only on
// that window's thread. Sizes and positions given by attributes are layout
// units; the control scales them by its window's DPI scale when it lays out
// and paints.
#include <cairo.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ui/colour.h"
#include "ui/geometry.h"

namespace ui {

class Container;
class PaintManager;

// Button-like state flags.
enum ControlState : unsigned {
  kStateHot = 0x1,
  kStatePushed = 0x2,
  kStateDisabled = 0x4,
  kStateSelected = 0x8,
};

class Control {
 public:
  Control() = default;
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Kind of the control ("ControlUI", "LabelUI", ...).
  [[nodiscard]] virtual std::string_view GetClass() const { return "ControlUI"; }
  // Whether the control answers to the interface `name` ("Control", "Label",
  // "Button", ...), compared without regard to case.
  [[nodiscard]] virtual bool HasInterface(std::string_view name) const;

  // Sets one attribute as a layout does (names without regard to case);
  // unknown names are kept for GetAttribute and otherwise ignored.
  virtual void SetAttribute(std::string_view name, std::string_view value);
  // An attribute as last set through SetAttribute; nullopt when never set.
  [[nodiscard]] std::optional<std::string> GetAttribute(std::string_view name) const;

  [[nodiscard]] const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  [[nodiscard]] PaintManager* GetManager() const { return manager_; }
  [[nodiscard]] Container* GetParent() const { return parent_; }
  // Called by containers and the builder when the control joins a tree.
  virtual void SetManager(PaintManager* manager, Container* parent);

  // Place. GetPos is the rectangle in buffer pixels after the last layout.
  [[nodiscard]] const Rect& GetPos() const { return rect_; }
  // Lays the control out in `rect` (buffer pixels) and repaints it.
  virtual void SetPos(const Rect& rect);
  [[nodiscard]] bool IsFloat() const { return float_; }
  void SetFloat(bool is_float);
  // The float position in layout units, relative to the parent's top left.
  [[nodiscard]] const Rect& GetFloatPos() const { return float_pos_; }
  void SetFloatPos(const Rect& layout_rect);
  [[nodiscard]] const Rect& GetPadding() const { return padding_; }
  void SetPadding(const Rect& layout_padding);
  // Fixed sizes in layout units; 0 means "as the layout gives".
  [[nodiscard]] int GetFixedWidth() const { return fixed_.cx; }
  [[nodiscard]] int GetFixedHeight() const { return fixed_.cy; }
  void SetFixedWidth(int layout_width);
  void SetFixedHeight(int layout_height);

  [[nodiscard]] bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible);
  [[nodiscard]] bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  // Whether mouse input may reach the control.
  [[nodiscard]] bool IsMouseEnabled() const { return mouse_enabled_; }

  [[nodiscard]] const std::string& GetText() const { return text_; }
  virtual void SetText(std::string text);

  [[nodiscard]] Argb GetBkColor() const { return bk_colour_; }
  void SetBkColor(Argb colour);
  [[nodiscard]] const std::string& GetBkImage() const { return bk_image_; }
  void SetBkImage(std::string image);

  // Asks the window to repaint the control's rectangle.
  void Invalidate();
  // Asks the window to lay out again (a size, place or visibility changed).
  void NeedParentUpdate();

  // Topmost visible control at (x, y) in buffer pixels that takes the mouse
  // (this or a child); null when none.
  [[nodiscard]] virtual Control* FindControlAt(int x, int y);
  // This control or a descendant named `name`; null when none.
  [[nodiscard]] virtual Control* FindControlByName(std::string_view name);

  // Paints the parts of the control within `dirty` (buffer pixels).
  virtual void DoPaint(cairo_t* cr, const Rect& dirty);

  // Mouse input the window routes to the control (buffer pixels).
  virtual void OnMouseEnter() {}
  virtual void OnMouseLeave() {}
  virtual void OnMouseDown(int /*x*/, int /*y*/) {}
  virtual void OnMouseUp(int /*x*/, int /*y*/, bool /*inside*/) {}
  // Whether a press on the control makes it the target of the release
  // (buttons), as opposed to passing through.
  [[nodiscard]] virtual bool TakesClicks() const { return false; }

  // The window's DPI scale applied to a layout value.
  [[nodiscard]] int Scale(int layout_value) const;
  [[nodiscard]] Rect ScaleRect(const Rect& layout_rect) const;

 protected:
  // The painting steps, in DoPaint's order, clipped to the rounded outline
  // ("borderround") when the control has one; the text goes without that
  // clip where the outline covers all of it, which changes no pixel.
  virtual void PaintBkColor(cairo_t* cr);
  virtual void PaintBkImage(cairo_t* cr);
  virtual void PaintStatusImage(cairo_t* /*cr*/) {}
  virtual void PaintText(cairo_t* /*cr*/) {}
  // The part of the buffer PaintText may draw on (empty: nothing); the
  // control's rectangle when the control cannot tell.
  [[nodiscard]] virtual Rect TextInkBounds() { return rect_; }
  virtual void PaintBorder(cairo_t* cr);
  // Draws an image attribute over the control; false when nothing was drawn.
  bool DrawImage(cairo_t* cr, const std::string& image);
  // Adds the control's rounded outline (the "borderround" radii) to the path.
  void AddOutlinePath(cairo_t* cr) const;
  // Whether the rounded outline covers every pixel of `part` wholly: `part`
  // lies in the rectangle and clear of the corners' boxes (empty: true).
  [[nodiscard]] bool OutlineCoversFully(const Rect& part) const;

  PaintManager* manager_ = nullptr;
  Container* parent_ = nullptr;
  std::string name_;
  std::string text_;
  Rect rect_;
  Rect float_pos_;
  Rect padding_;
  Size fixed_;
  Size border_round_;
  bool float_ = false;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  Argb bk_colour_ = 0;
  Argb border_colour_ = 0;
  int border_size_ = 0;
  std::string bk_image_;
  std::map<std::string, std::string> attributes_;

 private:
  // The rounded outline's path as last built (AddOutlinePath), with what it
  // was built for: building the elliptic arcs costs more than copying the
  // path, and a rounded control adds its outline at every paint.
  struct KeptOutline {
    KeptOutline() = default;
    ~KeptOutline() { Clear(); }
    KeptOutline(const KeptOutline&) = delete;
    KeptOutline& operator=(const KeptOutline&) = delete;
    void Clear();
    cairo_path_t* path = nullptr;
    Rect rect;
    double rx = 0;
    double ry = 0;
    double tolerance = 0;
  };
  mutable KeptOutline outline_;
};

}  // namespace ui
