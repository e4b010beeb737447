/*
 * Tests for the drawn controls made by CreateVectorControl: golden pictures of each control in
 * each state, pixel checks of their shapes and colours, the parsing of their attributes, the
 * factory's tag table, and their use inside a real window. SheetLayout writes a one-row layout of
 * floated cells as XML text. SheetPicture builds that text through a paint manager with
 * VectorFactory as builder callback, drives each cell into its State between two renders, and
 * reads pixels straight from the manager's cairo buffer. The fixture puts a card layout into a
 * test skin; CardWindow loads it through its own CreateControl and records the notifications it
 * receives.
 */
#include "vector_ctrl/vector_controls.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ui/dialog_builder.h"
#include "ui/label.h"
#include "ui/paint_manager.h"
#include "support/test_skin.h"
#include "ui/window_impl_base.h"

namespace {

using vector_ctrl::CreateVectorControl;
using vector_ctrl::Direction;

// The builder callback of a window that uses the drawn controls.
class VectorFactory : public ui::IDialogBuilderCallback {
 public:
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override {
    return CreateVectorControl(class_name);
  }
};

// How a control is put into a state before it is drawn: through the same
// input calls the window routes to it.
enum class State { kNormal, kHot, kPushed, kDisabled, kDisabledHot };

// A disabled state is set before the mouse enters, so kDisabledHot shows whether being disabled
// outweighs the hover. kPushed enters and presses at (0, 0) with no release, so the control stays
// pushed until it is drawn.
void ApplyState(ui::Control* control, State state) {
  switch (state) {
    case State::kNormal:
      break;
    case State::kHot:
      control->OnMouseEnter();
      break;
    case State::kPushed:
      control->OnMouseEnter();
      control->OnMouseDown(0, 0);
      break;
    case State::kDisabled:
      control->SetEnabled(false);
      break;
    case State::kDisabledHot:
      control->SetEnabled(false);
      control->OnMouseEnter();
      break;
  }
}

// One control of a sheet: the state it is driven into and the attributes it alone gets.
struct Cell {
  State state = State::kNormal;
  std::string attributes;  // extra layout attributes of the cell
};

// A row of cells of one tag, each `width` x `height` layout units, drawn on
// `background` (transparent when empty).
struct Sheet {
  std::string tag;
  int width;
  int height;
  std::string common;  // attributes of every cell
  std::vector<Cell> cells;
  // The default is opaque white; TransparentSheet passes an empty string so that only the controls
  // themselves leave alpha in the buffer.
  std::string background = "#FFFFFFFF";
};

// Layout units between neighbouring cells and between the cells and the window's edges.
constexpr int kGap = 8;

// The window is kGap + n × (width + kGap) wide and height + 2 × kGap high. For example, six
// RoundButton cells of 120 × 46 give 8 + 6 × 128 = 776 by 62. Each cell floats at x = kGap + i ×
// (width + kGap), so cell 1 sits at 136,8,256,54. Cells are named "cell<i>", which is the name
// Cell() looks up. The common attributes come before the cell's own, and both are appended even
// when they are empty.
std::string SheetLayout(const Sheet& sheet) {
  const int n = static_cast<int>(sheet.cells.size());
  std::string xml = "<Window size=\"" + std::to_string(kGap + n * (sheet.width + kGap)) + "," +
                    std::to_string(sheet.height + 2 * kGap) + "\">\n";
  xml += "  <Font id=\"0\" name=\"DejaVu Sans\" size=\"14\"/>\n";
  // With an empty background the root gets no bkcolor at all, so the cells are drawn over
  // transparent pixels.
  xml += "  <VerticalLayout name=\"root\"" +
         (sheet.background.empty() ? std::string() : " bkcolor=\"" + sheet.background + "\"") + ">\n";
  for (int i = 0; i < n; ++i) {
    const int x = kGap + i * (sheet.width + kGap);
    xml += "    <" + sheet.tag + " name=\"cell" + std::to_string(i) + "\" float=\"true\" pos=\"" + std::to_string(x) +
           "," + std::to_string(kGap) + "," + std::to_string(x + sheet.width) + "," +
           std::to_string(kGap + sheet.height) + "\" " + sheet.common + " " +
           sheet.cells[static_cast<size_t>(i)].attributes + "/>\n";
  }
  xml += "  </VerticalLayout>\n</Window>\n";
  return xml;
}

// The sheet drawn at `dpi` by a paint manager with the vector factory as
// builder callback.
class SheetPicture {
 public:
  // MulDiv(dpi, 100, 96) turns the DPI into the manager's scale: 96 → 100, 144 → 150, 288 → 300.
  // The window size read from the layout is in layout units and is scaled before the resize, so
  // the buffer matches the scaled cell positions. States are applied between the two renders, so
  // the saved picture and every Pixel read show the second render, drawn after every state is set.
  SheetPicture(const Sheet& sheet, int dpi) {
    manager_.SetScale(ui::MulDiv(dpi, 100, 96));
    VectorFactory factory;
    ui::BuildResult built = ui::BuildLayoutFromText(sheet.tag + ".xml", SheetLayout(sheet), manager_, &factory);
    EXPECT_NE(built.root, nullptr) << built.error;
    // When the build fails, the failure is recorded and the picture is left without a root; later
    // Cell calls then return null.
    if (!built.root) return;
    manager_.AttachRoot(std::move(built.root));
    const ui::Size size = manager_.window_attributes().size;
    manager_.Resize(manager_.Scale(size.cx), manager_.Scale(size.cy));
    manager_.Render();
    for (size_t i = 0; i < sheet.cells.size(); ++i) {
      ui::Control* cell = Cell(static_cast<int>(i));
      EXPECT_NE(cell, nullptr) << sheet.tag << " cell " << i;
      if (cell != nullptr) ApplyState(cell, sheet.cells[i].state);
    }
    manager_.Render();
  }

  ui::PaintManager& manager() { return manager_; }
  // Looks the cell up by the name SheetLayout gave it; the result is null when the cell is absent.
  [[nodiscard]] ui::Control* Cell(int index) const { return manager_.FindControl("cell" + std::to_string(index)); }
  [[nodiscard]] bool SaveToPng(const std::string& path) { return manager_.SaveToPng(path); }

  // The premultiplied pixel at (x, y) of the buffer, 0xAARRGGBB.
  [[nodiscard]] std::uint32_t Pixel(int x, int y) const {
    // The flush makes cairo finish pending drawing into the image memory before it is read. The
    // row starts at data + y × stride, and x, y are device pixels of the scaled buffer. A 32-bit
    // ARGB word with alpha in the top byte reads as 0xAARRGGBB when taken as one uint32.
    cairo_surface_t* s = manager_.surface();
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  // The largest alpha within the rectangle.
  [[nodiscard]] unsigned MaxAlpha(const ui::Rect& r) const {
    // The rectangle is half-open: right and bottom are excluded. An empty rectangle gives 0.
    unsigned best = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) best = std::max(best, Pixel(x, y) >> 24);
    }
    return best;
  }

 private:
  ui::PaintManager manager_;
};

// Alpha is the top byte of a buffer word.
unsigned AlphaOf(std::uint32_t pixel) { return pixel >> 24; }

class VectorControls : public testing::Test {
 protected:
  // Each test gets the card layout under the name vector_card.xml in a fresh temporary skin, which
  // CardWindow::GetSkinFile asks for.
  void SetUp() override { ui_test::LoadTestSkin(dir_.path(), {{"vector_card.xml", kCardLayout}}); }

  // The card mixes cases on purpose: the tag rOUNDbUTTON and the attribute Direction="Up" test
  // case-blind matching. Mystery is a tag the factory does not know, which the window test expects
  // to be left out of the tree.
  static constexpr const char* kCardLayout = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="300,120">
  <Font id="0" name="DejaVu Sans" size="12"/>
  <GdiplusBgLayout name="card" fillcolor="#FFFFFFFF" cornerradius="0">
    <CloseButton name="close_btn" float="true" pos="262,10,290,38" crossthickness="1.5"/>
    <CircleCheck name="agree" float="true" pos="20,50,36,66" checkedcolor="#FF0F0F0F"/>
    <ExpandButton name="expand_btn" float="true" pos="50,50,66,66" Direction="Up"/>
    <rOUNDbUTTON name="confirm_btn" float="true" pos="100,70,204,110" text="OK" font="0"/>
    <WarningLogo name="title_logo" float="true" pos="20,10,40,30"/>
    <Mystery name="unknown"/>
  </GdiplusBgLayout>
</Window>
)";

  test_support::TempDir dir_{"vector-ctrl"};
};

// ---------------------------------------------------------------------------
// Every control in each of its states, at 96 and 144 DPI.

std::vector<std::pair<std::string, Sheet>> GoldenSheets() {
  // The first member of each pair names the golden file, e.g. "close_button" becomes
  // close_button_96.png and close_button_144.png. The cells cover the plain states and then
  // variants that change one style attribute, so each picture shows both the state colours and the
  // effect of the attribute.
  return {
      {"round_button", Sheet{"RoundButton",
                             120,
                             46,
                             "text=\"Install\" font=\"0\"",
                             {{State::kNormal, ""},
                              {State::kHot, ""},
                              {State::kPushed, ""},
                              {State::kDisabled, ""},
                              // Any radius: the shape is a pill of half the height.
                              {State::kNormal, "roundradius=\"5\" normalbkcolor=\"#FF000000\" textcolor=\"#FFFFFF00\""},
                              {State::kDisabledHot, "disabledbkcolor=\"#FFCCCCCC\" disabledtextcolor=\"#FF666666\""}}}},
      {"circle_check", Sheet{"CircleCheck",
                             16,
                             16,
                             "",
                             {{State::kNormal, ""},
                              {State::kHot, ""},
                              {State::kPushed, ""},
                              {State::kDisabled, ""},
                              {State::kNormal, "selected=\"true\""},
                              {State::kHot, "selected=\"true\""},
                              {State::kPushed, "selected=\"true\""},
                              {State::kDisabled, "selected=\"true\""},
                              {State::kNormal, "selected=\"true\" checkedcolor=\"#FF0F0F0F\""},
                              {State::kNormal, "borderwidth=\"2\" uncheckedborder=\"#FF0F0F0F\""}}}},
      {"folder_icon", Sheet{"FolderIcon",
                            24,
                            24,
                            "",
                            {{State::kNormal, ""},
                             {State::kHot, ""},
                             {State::kPushed, ""},
                             {State::kDisabled, ""},
                             {State::kHot, "iconcolor=\"#FF333333\" hovercolor=\"#FF000000\""}}}},
      {"close_button", Sheet{"CloseButton",
                             28,
                             28,
                             "",
                             {{State::kNormal, ""},
                              {State::kHot, ""},
                              {State::kPushed, ""},
                              {State::kDisabled, ""},
                              {State::kDisabledHot, ""},
                              {State::kHot, "hoversize=\"20\" hovercross=\"#FFE02020\""}}}},
      {"minimum_button", Sheet{"MinimumButton",
                               28,
                               28,
                               "",
                               {{State::kNormal, ""},
                                {State::kHot, ""},
                                {State::kPushed, ""},
                                {State::kDisabled, ""},
                                {State::kDisabledHot, ""},
                                {State::kNormal, "linewidthratio=\"0.5\""},
                                {State::kHot, "hoversize=\"20\" hoverline=\"#FF2060C0\""}}}},
      {"expand_button", Sheet{"ExpandButton",
                              16,
                              16,
                              "",
                              {{State::kNormal, ""},
                               {State::kHot, ""},
                               {State::kPushed, ""},
                               {State::kDisabled, ""},
                               {State::kNormal, "direction=\"up\""},
                               {State::kHot, "direction=\"UP\" arrowthickness=\"2.5\""}}}},
      {"warning_logo",
       Sheet{"WarningLogo", 20, 20, "", {{State::kNormal, ""}, {State::kHot, ""}, {State::kDisabled, ""}}}},
      {"gdiplus_bg_layout", Sheet{"GdiplusBgLayout",
                                  60,
                                  40,
                                  "",
                                  {{State::kNormal, ""},
                                   {State::kNormal, "cornerradius=\"8\""},
                                   {State::kNormal, "cornerradius=\"12\" fillcolor=\"#FF0F0F0F\""},
                                   {State::kNormal, "cornerradius=\"0\" fillcolor=\"#800080FF\""}},
                                  "#FFFFFFFF"}},
  };
}

// Each sheet is drawn afresh at each DPI, saved to the temporary directory and compared with the
// file of the same name under tests/vector_ctrl/golden. SCOPED_TRACE tags each failure with the
// sheet and the DPI.
TEST_F(VectorControls, EveryControlInEachStateMatchesGoldenAt96And144Dpi) {
  for (const auto& [name, sheet] : GoldenSheets()) {
    for (int dpi : {96, 144}) {
      SCOPED_TRACE(name + " at " + std::to_string(dpi));
      SheetPicture picture(sheet, dpi);
      const std::string file = name + "_" + std::to_string(dpi) + ".png";
      const auto png = dir_.path() / file;
      ASSERT_TRUE(picture.SaveToPng(png.string()));
      ui_test::ExpectMatchesGoldenIn("tests/vector_ctrl/golden", png, file);
    }
  }
}

// ---------------------------------------------------------------------------
// Geometry and colours that the pictures must show, pixel by pixel.

Sheet TransparentSheet(std::string tag, int width, int height, std::vector<Cell> cells, std::string common = "") {
  // A sheet with an empty background, so a pixel's alpha is the controls' own coverage.
  return Sheet{std::move(tag), width, height, std::move(common), std::move(cells), ""};
}

// Cell 0 asks for radius 4, yet the pixel 2,2 from the corner is empty; with radius 23 (46 / 2)
// that corner lies outside the arc, while the middle of the left edge (1, 23) and the middle of
// the top edge (23, 1) are filled. Cell 1 is disabled and hot and shows the disabled colour. Cell
// 2 is hot and pushed and shows the pushed colour, not the hover one.
TEST_F(VectorControls, RoundButtonIsAPillOfHalfItsHeightAndDisabledWinsOverItsState) {
  SheetPicture picture(TransparentSheet("RoundButton", 120, 46,
                                        {{State::kNormal, "roundradius=\"4\" normalbkcolor=\"#FF102030\""},
                                         {State::kDisabledHot, "disabledbkcolor=\"#FFCCCCCC\""},
                                         {State::kPushed, "hoverbkcolor=\"#FF111111\" pushedbkcolor=\"#FF222222\""}}),
                       96);
  const ui::Rect r = picture.Cell(0)->GetPos();
  // Radius 23, not 4: the corners are empty, the middle of the left edge is filled.
  EXPECT_EQ(AlphaOf(picture.Pixel(r.left + 2, r.top + 2)), 0u);
  EXPECT_EQ(picture.Pixel(r.left + 1, r.top + 23), 0xFF102030u);
  EXPECT_EQ(picture.Pixel(r.left + 23, r.top + 1), 0xFF102030u);
  const ui::Rect disabled = picture.Cell(1)->GetPos();
  EXPECT_EQ(picture.Pixel(disabled.left + 10, disabled.top + 3 + 20), 0xFFCCCCCCu);
  const ui::Rect pushed = picture.Cell(2)->GetPos();
  EXPECT_EQ(picture.Pixel(pushed.left + 10, pushed.top + 23), 0xFF222222u);
}

TEST_F(VectorControls, CircleCheckIsARoundedSquareWithRadiusFourTimesTheScale) {
  // At 288 DPI the scale is 300, so s = 3 and each layout unit is three pixels.
  for (int dpi : {96, 288}) {
    SCOPED_TRACE(dpi);
    SheetPicture picture(TransparentSheet("CircleCheck", 16, 16,
                                          {{State::kNormal, "selected=\"true\" checkedcolor=\"#FF0080FF\""},
                                           {State::kNormal, "uncheckedborder=\"#FFCCCCCC\""}}),
                         dpi);
    const int s = dpi / 96;  // 1 or 3
    const ui::Rect box = picture.Cell(0)->GetPos();
    ASSERT_EQ(box.width(), 16 * s);
    // Corner radius 4 s: the corner pixel is empty; one radius in along the
    // edge the box is filled, the edge pixels themselves to 7/8 (the
    // coverage's half-pixel ramp).
    EXPECT_EQ(AlphaOf(picture.Pixel(box.left, box.top)), 0u);
    // 0xDF is the 7/8 coverage; premultiplied, the blue 0xFF stays 0xDF and the green 0x80 becomes
    // 128 × 223 / 255 ≈ 112 = 0x70.
    EXPECT_EQ(picture.Pixel(box.left + 4 * s, box.top), 0xDF0070DFu);
    EXPECT_EQ(picture.Pixel(box.left, box.top + 4 * s), 0xDF0070DFu);
    EXPECT_EQ(picture.Pixel(box.left + 4 * s, box.top + 1), 0xFF0080FFu);
    EXPECT_EQ(picture.Pixel(box.left + 1, box.top + 4 * s), 0xFF0080FFu);
    // Inside the corner's arc the pixel is only partly covered.
    EXPECT_LT(AlphaOf(picture.Pixel(box.left + 1, box.top + 1)), 0xFFu);
    // A white tick in the middle of a selected box.
    unsigned white = 0;
    for (int y = box.top; y < box.bottom; ++y) {
      for (int x = box.left; x < box.right; ++x) white += picture.Pixel(x, y) == 0xFFFFFFFFu;
    }
    EXPECT_GT(white, 0u);
    // Not selected: a ring of max(1, s) pixels (its inner edge ramps over
    // one more) and nothing inside.
    const ui::Rect ring = picture.Cell(1)->GetPos();
    // Sampled in the middle column, 8 s across, where the ring's top edge is straight.
    for (int row = 0; row < s; ++row)
      EXPECT_GE(AlphaOf(picture.Pixel(ring.left + 8 * s, ring.top + row)), 0xBFu) << row;
    EXPECT_EQ(AlphaOf(picture.Pixel(ring.left + 8 * s, ring.top + s)), 0x20u);
    // At s = 1 row 1 is the ramp pixel of alpha 0x20, and premultiplied grey is 0xCC × 32 / 255 ≈
    // 0x1A. At s = 3 row 1 lies inside the three-pixel ring, so the full 0xCCCCCC shows.
    EXPECT_EQ(picture.Pixel(ring.left + 8 * s, ring.top + 1) & 0xFFFFFFu, s == 1 ? 0x1A1A1Au : 0xCCCCCCu);
    const int mid = 8 * s;
    // The middle row and the middle column, taken one pixel inside the ring's ramp, must be fully
    // transparent.
    EXPECT_EQ(picture.MaxAlpha(ui::Rect{ring.left + s + 1, ring.top + mid, ring.right - s - 1, ring.top + mid + 1}),
              0u);
    EXPECT_EQ(picture.MaxAlpha(ui::Rect{ring.left + mid, ring.top + s + 1, ring.left + mid + 1, ring.bottom - s - 1}),
              0u);
  }
}

TEST_F(VectorControls, CloseButtonShowsItsDiscWhenLitAndHalfTheAlphaWhenDisabled) {
  // Five cells: normal, hot, disabled while hot, hot with hoversize 0, and hot with hoversize 10.
  // Each has the same cross colour, hover background and cross thickness of 2. The probe at (14,
  // 2) is on the vertical centre line, near the top, where the disc shows but the cross does not
  // reach.
  SheetPicture picture(TransparentSheet("CloseButton", 28, 28,
                                        {{State::kNormal, ""},
                                         {State::kHot, ""},
                                         {State::kDisabledHot, ""},
                                         {State::kHot, "hoversize=\"0\""},
                                         {State::kHot, "hoversize=\"10\""}},
                                        "crosscolor=\"#FF8A8A8A\" hoverbg=\"#FFF4F4F4\" crossthickness=\"2\""),
                       96);
  const auto cell = [&](int i) { return picture.Cell(i)->GetPos(); };
  // Normal: an opaque cross, no disc (the disc's place near the edge is empty).
  EXPECT_EQ(picture.MaxAlpha(cell(0)), 255u);
  EXPECT_EQ(AlphaOf(picture.Pixel(cell(0).left + 14, cell(0).top + 2)), 0u);
  // Hot: the disc fills the smaller side.
  EXPECT_EQ(picture.Pixel(cell(1).left + 14, cell(1).top + 2), 0xFFF4F4F4u);
  // Disabled, even while hot: no disc, the cross at alpha 127 at most.
  EXPECT_EQ(AlphaOf(picture.Pixel(cell(2).left + 14, cell(2).top + 2)), 0u);
  // The dimmed cross keeps roughly half its alpha, so the largest value must lie between 91 and
  // 128.
  const unsigned dim = picture.MaxAlpha(cell(2));
  EXPECT_GT(dim, 90u);
  EXPECT_LE(dim, 128u);
  // hoversize 0 draws the same full disc as no hoversize at all.
  EXPECT_EQ(picture.Pixel(cell(3).left + 14, cell(3).top + 2), 0xFFF4F4F4u);
  // hoversize 10: a disc of diameter 10, cross arms within it.
  EXPECT_EQ(AlphaOf(picture.Pixel(cell(4).left + 14, cell(4).top + 7)), 0u);
  EXPECT_EQ(picture.Pixel(cell(4).left + 14, cell(4).top + 10), 0xFFF4F4F4u);
}

TEST_F(VectorControls, MinimumButtonLineLengthFollowsTheRatioAndItsDiscIgnoresDisabled) {
  SheetPicture picture(
      TransparentSheet("MinimumButton", 28, 28,
                       {{State::kNormal, "linewidthratio=\"0.5\""}, {State::kNormal, ""}, {State::kDisabledHot, ""}},
                       "linecolor=\"#FF000000\" linethickness=\"2\""),
      96);
  // 0.5 x 28 = 14 pixels from x 7 to 21, round caps of 1 pixel beyond.
  const ui::Rect a = picture.Cell(0)->GetPos();
  // With thickness 2 the line is centred on y 14 and covers rows 13 and 14; row 13 is probed.
  for (int x = 7; x < 21; ++x) EXPECT_EQ(picture.Pixel(a.left + x, a.top + 13), 0xFF000000u) << x;
  EXPECT_EQ(AlphaOf(picture.Pixel(a.left + 5, a.top + 13)), 0u);
  EXPECT_EQ(AlphaOf(picture.Pixel(a.left + 22, a.top + 13)), 0u);
  EXPECT_EQ(picture.MaxAlpha(ui::Rect{a.left, a.top, a.right, a.top + 12}), 0u);
  // Without a ratio: 0.39 x 28 = 10.92 pixels around the centre.
  const ui::Rect b = picture.Cell(1)->GetPos();
  // 10.92 / 2 = 5.46 on each side of 14 runs from 8.54 to 19.46, so pixel 9 is fully inside. With
  // one pixel of cap the line ends at 7.54, leaving pixel 6 empty.
  EXPECT_EQ(picture.Pixel(b.left + 9, b.top + 13), 0xFF000000u);
  EXPECT_EQ(AlphaOf(picture.Pixel(b.left + 6, b.top + 13)), 0u);
  // Disabled yet hot: the disc still shows.
  const ui::Rect c = picture.Cell(2)->GetPos();
  // Unlike the close button, the minimise button's disc is still drawn while it is disabled.
  EXPECT_EQ(picture.Pixel(c.left + 14, c.top + 3), 0xFFF4F4F4u);
}

TEST_F(VectorControls, ExpandButtonPointsUpOnlyForUp) {
  // "UP" points up. "down", the unknown "sideways" and no direction attribute all point down.
  SheetPicture picture(TransparentSheet("ExpandButton", 40, 40,
                                        {{State::kNormal, "direction=\"UP\""},
                                         {State::kNormal, "direction=\"down\""},
                                         {State::kNormal, "direction=\"sideways\""},
                                         {State::kNormal, ""}},
                                        "arrowthickness=\"2\""),
                       96);
  // Centre 20, 20; the apex is at 20 - 7.6 (up) or 20 + 7.6 (down), the arms'
  // ends at the other height.
  const auto up_apex = [&](int i) {
    // Row 12 holds the apex 12.4 of an up arrow, and row 27 holds the apex 27.6 of a down arrow.
    // An arrow must cover its apex row by more than half and leave the other row empty.
    const ui::Rect r = picture.Cell(i)->GetPos();
    return AlphaOf(picture.Pixel(r.left + 20, r.top + 12)) > 128 &&
           AlphaOf(picture.Pixel(r.left + 20, r.top + 27)) == 0;
  };
  const auto down_apex = [&](int i) {
    const ui::Rect r = picture.Cell(i)->GetPos();
    return AlphaOf(picture.Pixel(r.left + 20, r.top + 27)) > 128 &&
           AlphaOf(picture.Pixel(r.left + 20, r.top + 12)) == 0;
  };
  EXPECT_TRUE(up_apex(0));
  for (int i : {1, 2, 3}) EXPECT_TRUE(down_apex(i)) << i;
}

// The logo is 20 × 20, so its centre is (10, 10) within the cell. Opaque values such as 0xFFFFC107
// mean the disc's pixels are fully covered there.
TEST_F(VectorControls, WarningLogoIsAnAmberDiscWithAWhiteBarAndDot) {
  SheetPicture picture(TransparentSheet("WarningLogo", 20, 20, {{State::kNormal, ""}}), 96);
  const ui::Rect r = picture.Cell(0)->GetPos();
  ASSERT_EQ(r.width(), 20);
  const int cx = r.left + 10;
  const int cy = r.top + 10;
  // The bar covers x 9..11 from 4.8 above the centre to 1.2 below; the dot
  // of diameter 2.4 is centred 4 below.
  EXPECT_EQ(picture.Pixel(cx, cy - 3), 0xFFFFFFFFu);
  EXPECT_EQ(picture.Pixel(cx - 1, cy - 3), 0xFFFFFFFFu);
  // Between bar and dot (1.2 to 2.8 below the centre) mostly amber.
  EXPECT_LT(picture.Pixel(cx, cy + 2) & 0xFF, 0x80u);
  EXPECT_EQ(picture.Pixel(cx, cy - 7), 0xFFFFC107u);
  // Only the green byte is compared at the dot, because its anti-aliased edge blends white with
  // amber.
  EXPECT_GT((picture.Pixel(cx, cy + 4) >> 8) & 0xFF, 0xD0u);  // green: white over amber's 0xC1
  EXPECT_EQ(picture.Pixel(cx - 5, cy), 0xFFFFC107u);
  // The box's corner is outside the disc and stays transparent.
  EXPECT_EQ(AlphaOf(picture.Pixel(r.left, r.top)), 0u);
}

// At 144 DPI the scale is 150, so the cells are 90 × 60 pixels.
TEST_F(VectorControls, GdiplusBgLayoutFillsSquareOrRoundedCorners) {
  SheetPicture picture(TransparentSheet("GdiplusBgLayout", 60, 40,
                                        {{State::kNormal, "cornerradius=\"0\" fillcolor=\"#FF102030\""},
                                         {State::kNormal, "cornerradius=\"8\" fillcolor=\"#FF102030\""}}),
                       144);
  const ui::Rect square = picture.Cell(0)->GetPos();
  // Radius 0 gives square corners, so the very first and last pixels are filled.
  EXPECT_EQ(picture.Pixel(square.left, square.top), 0xFF102030u);
  EXPECT_EQ(picture.Pixel(square.right - 1, square.bottom - 1), 0xFF102030u);
  // Radius 8 x 1.5 = 12 pixels.
  const ui::Rect round = picture.Cell(1)->GetPos();
  // The pixels one in from opposite corners lie outside a 12-pixel arc. The pixel (6, 6) is about
  // 7.8 from the arc's centre (12, 12) and is therefore inside it.
  EXPECT_EQ(AlphaOf(picture.Pixel(round.left + 1, round.top + 1)), 0u);
  EXPECT_EQ(AlphaOf(picture.Pixel(round.right - 2, round.bottom - 2)), 0u);
  EXPECT_EQ(picture.Pixel(round.left + 12, round.top), 0xFF102030u);
  EXPECT_EQ(picture.Pixel(round.left + 6, round.top + 6), 0xFF102030u);
}

// ---------------------------------------------------------------------------
// Attributes.

TEST(VectorControlAttributes, DefaultsAndParsedValues) {
  // Each control is made straight from the factory without a window, so SetAttribute is called
  // directly and style() shows the parsed values at once.
  auto round = CreateVectorControl("RoundButton");
  auto* rb = dynamic_cast<vector_ctrl::RoundButton*>(round.get());
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->style().round_radius, 23);
  EXPECT_EQ(rb->style().normal_bk_colour, 0xFF1A1A1Au);
  EXPECT_EQ(rb->style().hover_bk_colour, 0xFF333333u);
  EXPECT_EQ(rb->style().pushed_bk_colour, 0xFF333333u);
  EXPECT_EQ(rb->style().disabled_bk_colour, 0xFFCCCCCCu);
  EXPECT_EQ(rb->GetTextColor(), 0xFFFFFFFFu);
  // The disabled text colour is compared with a plain Label's default rather than a literal, since
  // the round button takes it from the kit.
  const ui::Argb kit_disabled_text = ui::Label().GetDisabledTextColor();
  EXPECT_EQ(rb->GetDisabledTextColor(), kit_disabled_text);
  // Names without regard to case; "#", "0x" and bare hexadecimal.
  rb->SetAttribute("NormalBkColor", "#FF000000");
  rb->SetAttribute("hoverbkcolor", "0xff112233");
  // Bare hexadecimal with eight digits keeps its own alpha, 0x80 here.
  rb->SetAttribute("PUSHEDBKCOLOR", "80445566");
  rb->SetAttribute("roundradius", "7");
  rb->SetAttribute("normaltextcolor", "#FF242424");
  rb->SetAttribute("disabledtextcolor", "#FF777777");
  EXPECT_EQ(rb->style().normal_bk_colour, 0xFF000000u);
  EXPECT_EQ(rb->style().hover_bk_colour, 0xFF112233u);
  EXPECT_EQ(rb->style().pushed_bk_colour, 0x80445566u);
  EXPECT_EQ(rb->style().round_radius, 7);
  EXPECT_EQ(rb->GetTextColor(), 0xFF242424u);
  EXPECT_EQ(rb->GetDisabledTextColor(), 0xFF777777u);
  // "textcolor" is the kit's and reaches the same colour.
  rb->SetAttribute("textcolor", "#FF010203");
  EXPECT_EQ(rb->GetTextColor(), 0xFF010203u);
  // A value that does not parse keeps the attribute; other names go to the kit.
  rb->SetAttribute("normalbkcolor", "black");
  rb->SetAttribute("roundradius", "x");
  EXPECT_EQ(rb->style().normal_bk_colour, 0xFF000000u);
  EXPECT_EQ(rb->style().round_radius, 7);
  // Names the control does not handle itself are passed on to the kit, which sets the text and the
  // background colour.
  rb->SetAttribute("text", "Install");
  rb->SetAttribute("bkcolor", "#FF0000FF");
  EXPECT_EQ(rb->GetText(), "Install");
  EXPECT_EQ(rb->GetBkColor(), 0xFF0000FFu);

  auto check = CreateVectorControl("CircleCheck");
  auto* cc = dynamic_cast<vector_ctrl::CircleCheck*>(check.get());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->style().checked_colour, 0xFF0080FFu);
  EXPECT_EQ(cc->style().unchecked_border, 0xFFCCCCCCu);
  EXPECT_EQ(cc->style().border_width, 1);
  cc->SetAttribute("CheckedColor", "#FF0F0F0F");
  cc->SetAttribute("uncheckedborder", "0xFF111111");
  cc->SetAttribute("borderwidth", "2");
  // "selected" goes through the option behaviour, so IsSelected reflects it.
  cc->SetAttribute("selected", "true");
  EXPECT_EQ(cc->style().checked_colour, 0xFF0F0F0Fu);
  EXPECT_EQ(cc->style().unchecked_border, 0xFF111111u);
  EXPECT_EQ(cc->style().border_width, 2);
  EXPECT_TRUE(cc->IsSelected());

  auto folder = CreateVectorControl("FolderIcon");
  auto* fi = dynamic_cast<vector_ctrl::FolderIcon*>(folder.get());
  ASSERT_NE(fi, nullptr);
  EXPECT_EQ(fi->style().icon_colour, 0xFF999999u);
  EXPECT_EQ(fi->style().hover_colour, 0xFF666666u);
  fi->SetAttribute("iconcolor", "#FF333333");
  fi->SetAttribute("HoverColor", "#FF000000");
  EXPECT_EQ(fi->style().icon_colour, 0xFF333333u);
  EXPECT_EQ(fi->style().hover_colour, 0xFF000000u);

  auto close = CreateVectorControl("CloseButton");
  auto* cb = dynamic_cast<vector_ctrl::CloseButton*>(close.get());
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->style().cross_colour, 0xFF8A8A8Au);
  EXPECT_EQ(cb->style().hover_bg, 0xFFF4F4F4u);
  EXPECT_EQ(cb->style().hover_cross, 0xFF8A8A8Au);
  EXPECT_DOUBLE_EQ(cb->style().cross_thickness, 1.5);
  EXPECT_EQ(cb->style().hover_size, 0);
  cb->SetAttribute("crossthickness", "2.25");
  cb->SetAttribute("hoversize", "20");
  cb->SetAttribute("hovercross", "#FFE02020");
  cb->SetAttribute("crosscolor", "#FF000001");
  cb->SetAttribute("hoverbg", "#FF000002");
  EXPECT_DOUBLE_EQ(cb->style().cross_thickness, 2.25);
  EXPECT_EQ(cb->style().hover_size, 20);
  EXPECT_EQ(cb->style().hover_cross, 0xFFE02020u);
  EXPECT_EQ(cb->style().cross_colour, 0xFF000001u);
  EXPECT_EQ(cb->style().hover_bg, 0xFF000002u);

  auto minimum = CreateVectorControl("MinimumButton");
  auto* mb = dynamic_cast<vector_ctrl::MinimumButton*>(minimum.get());
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->style().line_colour, 0xFF8A8A8Au);
  EXPECT_EQ(mb->style().hover_bg, 0xFFF4F4F4u);
  EXPECT_EQ(mb->style().hover_line, 0xFF8A8A8Au);
  EXPECT_DOUBLE_EQ(mb->style().line_thickness, 1.5);
  EXPECT_EQ(mb->style().hover_size, 0);
  EXPECT_DOUBLE_EQ(mb->style().line_width_ratio, 0);
  mb->SetAttribute("linewidthratio", "0.5");
  mb->SetAttribute("LineThickness", "1");
  mb->SetAttribute("hoverline", "#FF2060C0");
  mb->SetAttribute("linecolor", "#FF000003");
  mb->SetAttribute("hoverbg", "#FF000004");
  // A negative hoversize is stored as given; it is not clamped at this point.
  mb->SetAttribute("hoversize", "-3");
  EXPECT_DOUBLE_EQ(mb->style().line_width_ratio, 0.5);
  EXPECT_DOUBLE_EQ(mb->style().line_thickness, 1);
  EXPECT_EQ(mb->style().hover_line, 0xFF2060C0u);
  EXPECT_EQ(mb->style().line_colour, 0xFF000003u);
  EXPECT_EQ(mb->style().hover_bg, 0xFF000004u);
  EXPECT_EQ(mb->style().hover_size, -3);

  auto expand = CreateVectorControl("ExpandButton");
  auto* eb = dynamic_cast<vector_ctrl::ExpandButton*>(expand.get());
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(eb->style().arrow_colour, 0xFF0F0F0Fu);
  EXPECT_DOUBLE_EQ(eb->style().arrow_thickness, 1.5);
  EXPECT_EQ(eb->GetDirection(), Direction::kDown);
  // Only "up", in any case, gives kUp. Any other text, including an empty string, gives kDown,
  // even right after an up.
  for (const auto& [text, want] : std::vector<std::pair<const char*, Direction>>{{"up", Direction::kUp},
                                                                                 {"down", Direction::kDown},
                                                                                 {"UP", Direction::kUp},
                                                                                 {"sideways", Direction::kDown},
                                                                                 {"Up", Direction::kUp},
                                                                                 {"", Direction::kDown}}) {
    eb->SetAttribute("direction", text);
    EXPECT_EQ(eb->GetDirection(), want) << text;
  }
  eb->SetAttribute("arrowcolor", "#FF123456");
  eb->SetAttribute("arrowthickness", "3");
  EXPECT_EQ(eb->style().arrow_colour, 0xFF123456u);
  EXPECT_DOUBLE_EQ(eb->style().arrow_thickness, 3);

  auto layout = CreateVectorControl("GdiplusBgLayout");
  auto* gl = dynamic_cast<vector_ctrl::GdiplusBgLayout*>(layout.get());
  ASSERT_NE(gl, nullptr);
  EXPECT_EQ(gl->style().fill_colour, 0xFFE8F0FEu);
  EXPECT_EQ(gl->style().corner_radius, 0);
  gl->SetAttribute("fillcolor", "#FFFFFFFF");
  gl->SetAttribute("CornerRadius", "16");
  // inset is a container attribute of the kit, handled by the layout it derives from.
  gl->SetAttribute("inset", "1,2,3,4");
  EXPECT_EQ(gl->style().fill_colour, 0xFFFFFFFFu);
  EXPECT_EQ(gl->style().corner_radius, 16);
  EXPECT_EQ(gl->GetInset(), (ui::Rect{1, 2, 3, 4}));

  // The logo has no attributes of its own: the kit's apply, and its fixed size.
  auto logo = CreateVectorControl("WarningLogo");
  ASSERT_NE(logo, nullptr);
  // The fixed size of 20 × 20 is set by the factory, before any attribute.
  EXPECT_EQ(logo->GetFixedWidth(), 20);
  EXPECT_EQ(logo->GetFixedHeight(), 20);
  logo->SetAttribute("padding", "0,4,6,0");
  EXPECT_EQ(logo->GetPadding(), (ui::Rect{0, 4, 6, 0}));
}

// ---------------------------------------------------------------------------
// The factory's tag table.

TEST(VectorControlFactory, MakesEachTagWithItsClassAndInterfaces) {
  // For each tag: the class name GetClass must report, interfaces it must answer to, and related
  // interfaces it must not.
  struct Case {
    const char* tag;
    const char* class_name;
    std::vector<const char*> interfaces;
    std::vector<const char*> not_interfaces;
  } cases[] = {
      {"RoundButton", "RoundButtonUI", {"RoundButton", "Button", "Label", "Control"}, {"Option", "CircleCheck"}},
      {"circlecheck", "CircleCheckUI", {"CircleCheck", "Option", "Button", "Control"}, {"RoundButton"}},
      {"FOLDERICON", "FolderIconUI", {"FolderIcon", "Button", "Control"}, {"Option"}},
      {"CloseButton", "CloseButtonUI", {"closebutton", "Button", "Label"}, {"MinimumButton"}},
      {"MinimumButton", "MinimumButtonUI", {"MinimumButton", "Button"}, {"CloseButton"}},
      {"ExpandButton", "ExpandButtonUI", {"ExpandButton", "Button"}, {"Option"}},
      {"WarningLogo", "WarningLogo", {"WarningLogo", "Control"}, {"Label", "Button"}},
      {"GdiplusBgLayout",
       "VerticalLayoutUI",
       {"GdiplusBgLayout", "VerticalLayout", "Container", "Control"},
       {"Button"}},
  };
  for (const Case& c : cases) {
    auto control = CreateVectorControl(c.tag);
    ASSERT_NE(control, nullptr) << c.tag;
    EXPECT_EQ(control->GetClass(), c.class_name) << c.tag;
    for (const char* name : c.interfaces) EXPECT_TRUE(control->HasInterface(name)) << c.tag << " " << name;
    for (const char* name : c.not_interfaces) EXPECT_FALSE(control->HasInterface(name)) << c.tag << " " << name;
  }
  // Only the factory's own tags make a control: kit tag names, class names, prefixes, an empty tag
  // and a tag with extra letters all give null.
  for (const char* other : {"Button", "Option", "VerticalLayout", "RoundButtonUI", "Round", "", "WarningLogoX"}) {
    EXPECT_EQ(CreateVectorControl(other), nullptr) << other;
  }
}

// ---------------------------------------------------------------------------
// A window whose builder callback makes the drawn controls of its layout.

class CardWindow : public ui::WindowImplBase {
 public:
  // Type and sender name of each notification that has a sender, in the order received.
  std::vector<std::pair<std::string, std::string>> seen;  // type, sender

 protected:
  std::string GetWindowClassName() const override { return "vector_card"; }
  std::string GetSkinFile() override { return "vector_card.xml"; }
  // The window's own builder hook, through which its layout's tags reach the factory.
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override {
    return CreateVectorControl(class_name);
  }
  void Notify(ui::Notification& n) override {
    if (n.sender != nullptr) seen.emplace_back(n.type, n.sender->GetName());
  }
};

TEST_F(VectorControls, LayoutTagsBecomeDrawnControlsThroughTheBuilderCallback) {
  CardWindow window;
  // The window is created with an empty rectangle; the card layout it loads gives it 300 × 120.
  ASSERT_TRUE(window.Create(nullptr, "card", ui::Rect{})) << window.GetCreateError();
  window.Render();
  ui::PaintManager& pm = window.GetPaintManager();
  // The outermost tag of the card layout is GdiplusBgLayout, so the root itself must be the drawn
  // layout with its fillcolor.
  auto* card = dynamic_cast<vector_ctrl::GdiplusBgLayout*>(pm.GetRoot());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->style().fill_colour, 0xFFFFFFFFu);
  ASSERT_NE(pm.FindControlAs<vector_ctrl::CloseButton>("close_btn"), nullptr);
  ASSERT_NE(pm.FindControlAs<vector_ctrl::WarningLogo>("title_logo"), nullptr);
  auto* expand = pm.FindControlAs<vector_ctrl::ExpandButton>("expand_btn");
  ASSERT_NE(expand, nullptr);
  EXPECT_EQ(expand->GetDirection(), Direction::kUp);
  // A tag in any case.
  auto* confirm = pm.FindControlAs<vector_ctrl::RoundButton>("confirm_btn");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->GetText(), "OK");
  // A tag nobody knows is left out.
  EXPECT_EQ(pm.FindControl("unknown"), nullptr);

  // The kit routes input to them as to its own controls.
  auto* agree = pm.FindControlAs<vector_ctrl::CircleCheck>("agree");
  ASSERT_NE(agree, nullptr);
  EXPECT_FALSE(agree->IsSelected());
  // A click on the check box toggles it and sends click and then selectchanged; the button sends
  // click. Other notification types are filtered out before comparing.
  window.InjectClick(agree);
  EXPECT_TRUE(agree->IsSelected());
  window.InjectClick(confirm);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"click", "agree"}, {"selectchanged", "agree"}, {"click", "confirm_btn"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& n : window.seen) {
    if (n.first == "click" || n.first == "selectchanged") got.push_back(n);
  }
  EXPECT_EQ(got, want);

  // Moving the mouse over the close button lights its disc.
  auto* close = pm.FindControl("close_btn");
  const ui::Rect c = close->GetPos();
  // The lambda renders first, so each read sees the state set by the last injected input.
  const auto disc_edge = [&] {
    window.Render();
    cairo_surface_t* surface = pm.surface();
    cairo_surface_flush(surface);
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + (c.top + 2) * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[c.left + c.width() / 2];
  };
  EXPECT_EQ(disc_edge(), 0xFFFFFFFFu);
  window.InjectMouseMove(c.left + c.width() / 2, c.top + c.height() / 2);
  EXPECT_EQ(disc_edge(), 0xFFF4F4F4u);
  // Moving to (0, 0), outside the button, turns the disc off again.
  window.InjectMouseMove(0, 0);
  EXPECT_EQ(disc_edge(), 0xFFFFFFFFu);

  // The direction repaints only when it changes.
  window.Render();
  EXPECT_FALSE(pm.NeedsRender());
  expand->SetDirection(Direction::kUp);
  EXPECT_FALSE(pm.NeedsRender());
  expand->SetDirection(Direction::kDown);
  EXPECT_TRUE(pm.NeedsRender());
  window.DestroyWindow();
}

}  // namespace
