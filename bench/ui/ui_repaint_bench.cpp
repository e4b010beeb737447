// Repaint cost of a window laid out like the installer's main window (664 x
// 506 layout units, its controls and texts): a full repaint at 96 and 144
// DPI and a repaint of the progress bar alone, in ms per frame against the
// 16.7 ms of one frame at 60 Hz. Text is drawn with Noto Sans CJK when it is
// installed (the product's fonts are CJK fonts), else with the system's
// default face.
//
// usage: ui_repaint_bench [frames [png folder]]   (default 200 frames; the
// folder receives the frame drawn at each DPI, to look at)
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "call_timing.h"
#include "ui/dialog_builder.h"
#include "ui/font_config.h"
#include "ui/paint_manager.h"
#include "ui/progress.h"

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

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

void UseCjkFontsWhenInstalled() {
  const char* kFiles[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                          "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"};
  if (!std::filesystem::exists(kFiles[0])) {
    std::printf("fonts: system default (Noto Sans CJK not installed)\n");
    return;
  }
  FcConfig* config = FcConfigCreate();
  for (const char* f : kFiles) FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(f));
  ui::SetPrivateFontConfig(config);
  FcConfigDestroy(config);
  std::printf("fonts: Noto Sans CJK SC\n");
}

void Report(const char* what, int dpi, const bench::CallTimes& f) {
  std::printf("%-26s %3d DPI: median %7.3f ms, p95 %7.3f ms per frame (%.1f%% of %.1f ms)\n", what, dpi, f.median_ms,
              f.p95_ms, 100.0 * f.median_ms / kFrameBudgetMs, kFrameBudgetMs);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  UseCjkFontsWhenInstalled();
  for (int dpi : {96, 144}) {
    ui::PaintManager pm;
    pm.SetScale(ui::MulDiv(dpi, 100, 96));
    ui::BuildResult built = ui::BuildLayoutFromText("main_like.xml", kMainLike, pm, nullptr);
    if (!built.root) {
      std::fprintf(stderr, "%s\n", built.error.c_str());
      return 1;
    }
    pm.AttachRoot(std::move(built.root));
    pm.SetLayeredInset(ui::Rect{ui::MulDiv(12, dpi, 96), ui::MulDiv(10, dpi, 96), ui::MulDiv(12, dpi, 96),
                                ui::MulDiv(16, dpi, 96)});
    pm.Resize(ui::MulDiv(664, dpi, 96), ui::MulDiv(506, dpi, 96));
    pm.Render();  // first layout and glyph caches
    const bench::CallTimes full = bench::TimeEachCall(frames, [&](int) {
      pm.Invalidate();
      pm.Render();
    });
    Report("full repaint", dpi, full);
    auto* bar = pm.FindControlAs<ui::Progress>("installing_progress");
    const bench::CallTimes bar_only = bench::TimeEachCall(frames, [&](int i) {
      bar->SetValue(1 + i % 99);
      pm.Render();
    });
    Report("progress-bar-only repaint", dpi, bar_only);
    if (argc > 2) {
      const std::string png = std::string(argv[2]) + "/main_like_" + std::to_string(dpi) + ".png";
      if (!pm.SaveToPng(png)) std::fprintf(stderr, "cannot write %s\n", png.c_str());
    }
  }
  return 0;
}
