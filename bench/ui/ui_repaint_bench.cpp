// Repaint cost of a window laid out like the installer's main window (664 x
// 506 layout units, its controls and texts): a full repaint at 96 and 144
// DPI and a repaint of the progress bar alone, in ms per frame against the
// 16.7 ms of one frame at 60 Hz. The full repaint is paired, round by
// round, with a plain cairo + pango program drawing the same window (the
// same rectangles, colours, rounded outlines and texts, with the same font
// options) straight into a buffer of the same size: once with its text
// layouts kept between frames, once with them made anew every frame. The
// ratios kit / peer are given as min / median / max over the rounds. Text
// is drawn with Noto Sans CJK when it is installed (the product's fonts are
// CJK fonts), else with the system's default face.
//
// usage: ui_repaint_bench [frames [png folder [rounds]]]   (default 200
// frames a side in each of 15 rounds; the folder receives the frame the kit
// and the peer drew at each DPI, to look at)
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "call_timing.h"
#include "ui/container.h"
#include "ui/colour.h"
#include "ui/dialog_builder.h"
#include "ui/font_config.h"
#include "ui/paint_manager.h"
#include "ui/label.h"
#include "ui/progress.h"

namespace {

// Budget every report divides by: 1000 / 60 = 16.67 ms, so a median of 4.2 ms prints as 25.2% of
// it.
constexpr double kFrameBudgetMs = 1000.0 / 60.0;

// The window the kit builds at each DPI and the peer copies. Controls pick fonts by the Font ids,
// and the peer reads each borderround back to round its outlines.
const char* kMainLike = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="664,506" maxinfo="664,624" caption="0,0,0,58" bktrans="true" roundcorner="0,0" showshadow="false">
  <Font id="0" name="Noto Sans CJK SC" size="16"/>
  <Font id="1" name="Noto Sans CJK SC" size="14"/>
  <Font id="2" name="Noto Sans CJK SC" size="18" bold="true"/>
  <Font id="3" name="Noto Sans CJK SC" size="12"/>
  <Font id="6" name="Noto Sans CJK SC" size="16"/>
  <VerticalLayout name="main_card" bkcolor="#FFFFFFFF">
    <Button name="close_btn" float="true" pos="602,10,630,38" text="×" font="2" textcolor="#FF8A8A8A"/>
    <Button name="mini_btn" float="true" pos="566,10,594,38" text="—" font="2" textcolor="#FF8A8A8A"/>
    <Label name="pelrin_logo_label" float="true" pos="260,82,380,202" bkcolor="#FF2060C0" borderround="24,24"/>
    <Label name="pelrin_title_label" float="true" pos="260,218,380,254" text="Pelrin" font="2" align="center"/>
    <Button name="install_btn" float="true" pos="224,294,416,340" text="立即安装" font="0" textcolor="#FFFFFFFF" bkcolor="#FF000000" borderround="46,46"/>
    <HorizontalLayout name="install_start_card" float="true" pos="32,420,608,448">
      <Option name="authorize_option" width="16" height="16" padding="0,7,0,5" bkcolor="#FFCCCCCC" borderround="8,8"/>
      <Label name="read_agree_label" width="82" padding="6,0,0,0" text="阅读并同意" textcolor="#A60F0F0F" font="6"/>
      <Button name="agreement_label" width="68" text="用户协议" textcolor="#ff0080ff" font="6"/>
      <Button name="policy_label" width="68" text="隐私条款" textcolor="#ff0080ff" font="6"/>
      <Control/>
      <Button name="expand_label" width="80" text="自定义安装" textcolor="#ff0f0f0f" font="6"/>
    </HorizontalLayout>
    <Label name="installing_precent_label" float="true" pos="32,356,608,378" text="正在下载Pelrin组件...　42.00%" font="1"/>
    <Progress name="installing_progress" float="true" pos="32,392,608,396" min="0" max="100" value="0" bkcolor="#FFEEEEEE" forecolor="#FF000000" borderround="4,4"/>
    <Label name="app_install_tips_label" float="true" pos="12,260,652,280" text="安装Pelrin，在电脑端使用Pelrin" font="3" textcolor="#FF7A7B7D" align="center"/>
  </VerticalLayout>
</Window>
)";

// Only the regular file's presence is checked. When it is absent nothing is registered, and both
// the kit and the peer draw with the default face.
void UseCjkFontsWhenInstalled() {
  const char* kFiles[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                          "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"};
  if (!std::filesystem::exists(kFiles[0])) {
    std::printf("fonts: system default (Noto Sans CJK not installed)\n");
    return;
  }
  // A new config that holds just these two application font files, handed to the kit's text
  // rendering.
  FcConfig* config = FcConfigCreate();
  for (const char* f : kFiles) FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(f));
  ui::SetPrivateFontConfig(config);
  FcConfigDestroy(config);
  std::printf("fonts: Noto Sans CJK SC\n");
}

// Prints the median and p95 of one timed loop, with the median as a share of the frame budget. A
// 2.5 ms median shows as 15.0% of 16.7 ms.
void Report(const char* what, int dpi, const bench::CallTimes& f) {
  std::printf("%-26s %3d DPI: median %7.3f ms, p95 %7.3f ms per frame (%.1f%% of %.1f ms)\n", what, dpi, f.median_ms,
              f.p95_ms, 100.0 * f.median_ms / kFrameBudgetMs, kFrameBudgetMs);
}

// Prints the kit's and the peer's median times, then the per-round ratio kit / peer as min, median
// and max. A ratio above 1 means the kit was slower.
void ReportPaired(const char* peer, int dpi, int rounds, const bench::PairedTimes& t) {
  std::printf("full repaint vs %-22s %3d DPI: kit %7.3f ms, peer %7.3f ms; ratio over %d rounds min %.2fx median "
              "%.2fx max %.2fx\n",
              peer, dpi, t.ours_ms.median, t.peer_ms.median, rounds, t.ratio.min, t.ratio.median, t.ratio.max);
}

// One thing the peer draws: a control's background (rounded when the
// control's outline is), a progress bar's filled part, and its text.
struct PeerItem {
  // Device-pixel position taken from the kit after layout.
  ui::Rect rect;
  // Half the borderround width, clamped by Collect to half the rect's sides, so the arcs never
  // overlap.
  double radius = 0;
  // A zero alpha byte means no background is drawn.
  ui::Argb background = 0;
  // Only set for a Progress whose value is above its minimum.
  ui::Rect filled;  // empty: no filled part
  ui::Argb fore = 0;
  std::string text;
  ui::FontSpec font;
  ui::Rect text_rect;
  // The kit's text style flags; Draw reads the centre, right and vertical-centre bits.
  unsigned style = 0;
  ui::Argb text_colour = 0;
  // Owned by the item while set; released by DropLayouts.
  PangoLayout* layout = nullptr;  // when kept
};

// Splits a packed ARGB value into the four components cairo_set_source_rgba takes.
void SetSource(cairo_t* cr, ui::Argb c) {
  cairo_set_source_rgba(cr, ui::RedOf(c), ui::GreenOf(c), ui::BlueOf(c), ui::AlphaOf(c));
}

// Four quarter arcs, clockwise from the top-right corner. cairo_new_sub_path keeps any current
// point from adding a line into the first arc.
void RoundedRect(cairo_t* cr, const ui::Rect& r, double radius) {
  if (radius <= 0) {
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.right - radius, r.top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.right - radius, r.bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.left + radius, r.bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.left + radius, r.top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The cairo + pango program the kit is measured against. It takes the
// window's laid-out rectangles, colours and texts from the kit once and
// then draws them with cairo and pango alone.
class PeerWindow {
 public:
  // The surface matches the kit's window size. The controls are read once here, so later changes
  // in the kit, like the bar-only loop's progress values, never reach the peer.
  PeerWindow(ui::PaintManager& pm, int scale_percent) : scale_percent_(scale_percent) {
    const ui::Size size = pm.GetSize();
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.cx, size.cy);
    Collect(pm, pm.GetRoot());
  }
  ~PeerWindow() {
    DropLayouts();
    cairo_surface_destroy(surface_);
  }
  PeerWindow(const PeerWindow&) = delete;
  PeerWindow& operator=(const PeerWindow&) = delete;

  // Makes one layout per text item, so Draw reuses it instead of building one every frame.
  void KeepLayouts() {
    for (PeerItem& item : items_) {
      if (!item.text.empty()) item.layout = MakeLayout(item);
    }
  }
  void DropLayouts() {
    for (PeerItem& item : items_) {
      if (item.layout != nullptr) g_object_unref(item.layout);
      item.layout = nullptr;
    }
  }

  // Clears to fully transparent, then paints items with OVER in Collect's order. Parents were
  // pushed before their children, so children land on top.
  void Draw() {
    cairo_t* cr = cairo_create(surface_);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (const PeerItem& item : items_) {
      // The top byte is alpha. A colour such as 0x00FFFFFF is skipped rather than painted
      // invisibly.
      if ((item.background >> 24) != 0) {
        SetSource(cr, item.background);
        RoundedRect(cr, item.rect, item.radius);
        cairo_fill(cr);
      }
      if (!item.filled.empty()) {
        // The radius was clamped against the whole bar, not the filled part. A filled part
        // narrower than twice the radius would push its arcs past the ends, and the clip keeps
        // them inside.
        cairo_save(cr);
        cairo_rectangle(cr, item.filled.left, item.filled.top, item.filled.width(), item.filled.height());
        cairo_clip(cr);
        SetSource(cr, item.fore);
        RoundedRect(cr, item.filled, item.radius);
        cairo_fill(cr);
        cairo_restore(cr);
      }
      if (item.text.empty()) continue;
      // With no kept layout, one is made and released at the end of this item. That per-frame cost
      // is what separates the two peer runs.
      PangoLayout* layout = item.layout != nullptr ? item.layout : MakeLayout(item);
      int w = 0;
      int h = 0;
      pango_layout_get_pixel_size(layout, &w, &h);
      const ui::Rect& r = item.text_rect;
      int x = r.left;
      // Right alignment overrides centring when both bits are set. Example: a 120 px rect with 80
      // px of text starts at left + 20.
      if (item.style & ui::kTextCenter) x = r.left + (r.width() - w) / 2;
      if (item.style & ui::kTextRight) x = r.right - w;
      const int y = (item.style & ui::kTextVCenter) ? r.top + (r.height() - h) / 2 : r.top;
      SetSource(cr, item.text_colour);
      cairo_move_to(cr, x, y);
      pango_cairo_show_layout(cr, layout);
      if (item.layout == nullptr) g_object_unref(layout);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }

  [[nodiscard]] cairo_surface_t* surface() const { return surface_; }

 private:
  // Pre-order walk. A hidden control is skipped together with all of its children.
  void Collect(ui::PaintManager& pm, ui::Control* control) {
    if (control == nullptr || !control->IsVisible()) return;
    PeerItem item;
    item.rect = control->GetPos();
    item.background = control->GetBkColor();
    int round_w = 0;
    int round_h = 0;
    // Only the first number is used. For the install button (192 x 46 at 100% scale), "46,46"
    // gives min(23, 96, 23) = 23.
    if (auto round = control->GetAttribute("borderround")) std::sscanf(round->c_str(), "%d,%d", &round_w, &round_h);
    item.radius = std::min({control->Scale(round_w) / 2.0, item.rect.width() / 2.0, item.rect.height() / 2.0});
    // Fraction of the range covered, rounded to whole pixels. Value 42 in 0..100 on a 576 px bar
    // gives 241.92 + 0.5, so the fill ends 242 px in.
    if (auto* bar = dynamic_cast<ui::Progress*>(control); bar != nullptr && bar->GetValue() > bar->GetMinValue()) {
      const double fraction =
          double(bar->GetValue() - bar->GetMinValue()) / (bar->GetMaxValue() - bar->GetMinValue());
      item.filled = item.rect;
      item.filled.right = item.rect.left + static_cast<int>(item.rect.width() * fraction + 0.5);
      // An unparsable forecolor becomes 0, a fully transparent fill.
      if (auto fore = control->GetAttribute("forecolor")) item.fore = ui::ParseColour(*fore).value_or(0);
    }
    // Only controls that are Labels by dynamic_cast and have text get a text part.
    if (auto* label = dynamic_cast<ui::Label*>(control); label != nullptr && !label->GetText().empty()) {
      item.text = label->GetText();
      item.font = pm.GetFont(label->GetFont());
      // The text box is the control's rect shrunk by its padding, scaled like the rect.
      item.text_rect = item.rect.Deflate(control->ScaleRect(label->GetTextPadding()));
      item.style = label->GetTextStyle();
      item.text_colour = label->GetTextColor();
    }
    items_.push_back(std::move(item));
    if (auto* container = dynamic_cast<ui::Container*>(control)) {
      for (int i = 0; i < container->GetCount(); ++i) Collect(pm, container->GetItemAt(i));
    }
  }

  // Each layout gets its own context on the thread's font map. The font options (grey
  // antialiasing, slight hinting, no metric hinting) and 96 DPI resolution keep the absolute size
  // in pixels. Size 16 at 150% becomes 24 px times PANGO_SCALE.
  [[nodiscard]] PangoLayout* MakeLayout(const PeerItem& item) const {
    PangoContext* context = pango_font_map_create_context(ui::ThreadFontMap());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 96);
    PangoLayout* layout = pango_layout_new(context);
    // The layout keeps its own reference to the context, so this one can be dropped.
    g_object_unref(context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, item.font.face.c_str());
    pango_font_description_set_absolute_size(desc,
                                             ui::MulDiv(item.font.size, scale_percent_, 100) * double(PANGO_SCALE));
    pango_font_description_set_weight(desc, item.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, item.text.c_str(), -1);
    return layout;
  }

  // Percent scale from the kit, for example 150 at 144 DPI.
  int scale_percent_;
  cairo_surface_t* surface_;
  std::vector<PeerItem> items_;
};

}  // namespace

int main(int argc, char** argv) {
  // Fewer than 10 frames is raised to 10, so "5" runs 10.
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  UseCjkFontsWhenInstalled();
  // Each DPI gets a new paint manager and tree. The scale is 100% at 96 DPI and 150% at 144 DPI.
  for (int dpi : {96, 144}) {
    ui::PaintManager pm;
    pm.SetScale(ui::MulDiv(dpi, 100, 96));
    ui::BuildResult built = ui::BuildLayoutFromText("main_like.xml", kMainLike, pm, nullptr);
    if (!built.root) {
      std::fprintf(stderr, "%s\n", built.error.c_str());
      return 1;
    }
    pm.AttachRoot(std::move(built.root));
    // The inset scales with DPI: 12,10,12,16 at 96 becomes 18,15,18,24 at 144.
    pm.SetLayeredInset(ui::Rect{ui::MulDiv(12, dpi, 96), ui::MulDiv(10, dpi, 96), ui::MulDiv(12, dpi, 96),
                                ui::MulDiv(16, dpi, 96)});
    pm.Resize(ui::MulDiv(664, dpi, 96), ui::MulDiv(506, dpi, 96));
    // Untimed first render, so the loop below measures repaints only.
    pm.Render();  // first layout and glyph caches
    const bench::CallTimes full = bench::TimeEachCall(frames, [&](int) {
      pm.Invalidate();
      pm.Render();
    });
    Report("full repaint", dpi, full);
    // Built after layout and the first timing, so it copies final rectangles at the kit's scale.
    PeerWindow peer(pm, pm.GetScale());
    const auto kit_frame = [&](int) {
      pm.Invalidate();
      pm.Render();
    };
    const auto peer_frame = [&](int) { peer.Draw(); };
    // The rebuilding run has to come first. KeepLayouts turns every later Draw into the
    // kept-layout case.
    ReportPaired("peer rebuilding layouts", dpi, rounds, bench::TimePaired(rounds, frames, kit_frame, peer_frame));
    peer.KeepLayouts();
    ReportPaired("peer keeping layouts", dpi, rounds, bench::TimePaired(rounds, frames, kit_frame, peer_frame));
    if (argc > 2) {
      // The peer's image is written here, with the bar at value 0 as laid out.
      const std::string png = std::string(argv[2]) + "/peer_" + std::to_string(dpi) + ".png";
      if (cairo_surface_write_to_png(peer.surface(), png.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s\n", png.c_str());
      }
    }
    auto* bar = pm.FindControlAs<ui::Progress>("installing_progress");
    // Values cycle 1..99 with no Invalidate, so each frame repaints only what SetValue marks.
    const bench::CallTimes bar_only = bench::TimeEachCall(frames, [&](int i) {
      bar->SetValue(1 + i % 99);
      pm.Render();
    });
    Report("progress-bar-only repaint", dpi, bar_only);
    if (argc > 2) {
      // Written after the bar loop. With 200 frames the last value is 1 + 199 % 99 = 2, so this
      // image differs from the peer's.
      const std::string png = std::string(argv[2]) + "/main_like_" + std::to_string(dpi) + ".png";
      if (!pm.SaveToPng(png)) std::fprintf(stderr, "cannot write %s\n", png.c_str());
    }
  }
  return 0;
}
