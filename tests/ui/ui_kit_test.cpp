#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/window.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/test_skin.h"
#include "test_window.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/dialog_builder.h"
#include "ui/display.h"
#include "ui/font_config.h"
#include "ui/label.h"
#include "ui/layout_snapshot.h"
#include "ui/message_loop.h"
#include "ui/paint_manager.h"
#include "ui/progress.h"
#include "ui/skin_archive.h"
#include "ui/text_markup.h"

namespace {

using ui_test::TestWindow;

class UiKit : public testing::Test {
 protected:
  void SetUp() override { ui_test::LoadTestSkin(dir_.path()); }
  // Serves the thread's windows until `done` or a generous limit.
  static bool RunUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ui::MessageLoop::ForThisThread().RunUntil(
        [&] { return done() || std::chrono::steady_clock::now() > limit; });
    return done();
  }
  test_support::TempDir dir_{"ui-kit"};
};

TEST(UiMarkup, KitMarkupBecomesPangoMarkup) {
  struct Case {
    const char* kit;
    const char* pango;
  } cases[] = {
      {"a<n>b", "a\nb"},
      {"<c #FFE02020>red</c>", "<span foreground=\"#E02020\" fgalpha=\"65535\">red</span>"},
      {"<b>x<i>y</b>z</i>", "<b>x<i>y</i></b><i>z</i>"},
      {"</b>stray & <unknown>tag", "stray &amp; tag"},
      {"<b>open", "<b>open</b>"},
      {"1 < 2", "1 &lt; 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::KitMarkupToPango(c.kit), c.pango) << c.kit;
}

TEST_F(UiKit, SkinArchiveFindsEntriesWithoutRegardToCase) {
  auto skin = ui::GetSkinArchive();
  ASSERT_NE(skin, nullptr);
  EXPECT_TRUE(skin->Read("IMG/Box.PNG").has_value());
  EXPECT_FALSE(skin->Read("img/none.png").has_value());
  std::string error;
  EXPECT_EQ(ui::SkinArchive::OpenFromMemory("bad", {1, 2, 3}, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

// Every control kind and the markup cases, at 96 and 144 DPI.
TEST_F(UiKit, ControlsLayoutMatchesGoldenAt96And144Dpi) {
  for (int dpi : {96, 144}) {
    TestWindow window;
    window.GetPaintManager().SetScale(ui::MulDiv(dpi, 100, 96));
    ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{})) << window.GetCreateError();
    EXPECT_TRUE(window.init_called);
    EXPECT_EQ(window.GetWindowRect().width(), ui::MulDiv(320, dpi, 96));
    const auto png = dir_.path() / ("controls_" + std::to_string(dpi) + ".png");
    ASSERT_TRUE(window.SaveToPng(png.string()));
    ui_test::ExpectMatchesGolden(png, "controls_" + std::to_string(dpi) + ".png");
  }
}

TEST_F(UiKit, LayoutPlacesControlsByFloatPaddingFixedSizeAndScale) {
  TestWindow window;
  window.GetPaintManager().SetScale(150);
  ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{0, 0, 480, 390}));
  window.Render();
  ui::PaintManager& pm = window.GetPaintManager();
  // Inset 8 and fixed width 80, scaled by 1.5.
  EXPECT_EQ(pm.FindControl("ok_btn")->GetPos(), (ui::Rect{12, 12, 132, 54}));
  // Padding 8,4,0,4 after the button.
  EXPECT_EQ(pm.FindControl("check")->GetPos(), (ui::Rect{144, 18, 174, 48}));
  // A float position is taken from its parent's top left.
  const ui::Rect box = pm.FindControl("box")->GetPos();
  EXPECT_EQ(pm.FindControl("float_ctrl")->GetPos(), (ui::Rect{box.left + 15, box.top + 8, box.left + 60, box.top + 53}));
  // The window attributes of the layout's root element.
  const ui::WindowAttributes& attrs = pm.window_attributes();
  EXPECT_EQ(attrs.size, (ui::Size{320, 260}));
  EXPECT_EQ(attrs.max_size, (ui::Size{320, 300}));
  EXPECT_EQ(attrs.caption.bottom, 30);
  EXPECT_TRUE(attrs.layered);
  EXPECT_FALSE(attrs.show_shadow);
  // The caption band drags the window, except where a button takes clicks.
  EXPECT_TRUE(pm.IsCaptionAt(300, 20));
  EXPECT_FALSE(pm.IsCaptionAt(20, 20));
  EXPECT_FALSE(pm.IsCaptionAt(300, 60));
  EXPECT_NE(pm.FindControlAs<ui_test::Disc>("custom_ctrl"), nullptr) << "the builder callback made the custom tag";
  EXPECT_EQ(pm.FindControl("unknown_ctrl"), nullptr) << "a tag nobody knows is left out";
  EXPECT_EQ(pm.FindControlAs<ui::Button>("check_label"), nullptr) << "a label is no button";
  // Defaults of a kind apply before the element's own attributes.
  EXPECT_EQ(pm.FindControlAs<ui::Label>("check_label")->GetTextColor(), 0xFF202020u);

  // Attributes from code: a new float place, a hidden control shown.
  ui::Control* hidden = pm.FindControl("hidden_label");
  EXPECT_TRUE(hidden->GetPos().empty()) << "hidden controls are not laid out";
  hidden->SetVisible(true);
  hidden->SetAttribute("pos", "60,5,160,35");
  window.Render();
  EXPECT_EQ(hidden->GetPos(), (ui::Rect{box.left + 90, box.top + 8, box.left + 240, box.top + 53}));
  pm.FindControl("row")->SetVisible(false);
  window.Render();
  EXPECT_EQ(pm.FindControl("wrap_label")->GetPos().top, 12) << "the rows below move up";
}

TEST_F(UiKit, ProgressIgnoresSameAndOutOfRangeValuesAndRepaintsOnlyItself) {
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{}));
  window.Render();
  auto* bar = window.GetPaintManager().FindControlAs<ui::Progress>("bar");
  ASSERT_NE(bar, nullptr);
  bar->SetValue(40);
  bar->SetValue(101);
  EXPECT_FALSE(window.GetPaintManager().NeedsRender());
  bar->SetValue(75);
  EXPECT_EQ(window.GetPaintManager().Render(), bar->GetPos());
}

TEST_F(UiKit, ClickAndSelectChangedFromSyntheticInputReachTheHandler) {
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{}));
  ui::PaintManager& pm = window.GetPaintManager();
  window.InjectClick(pm.FindControl("ok_btn"));
  window.InjectClick(pm.FindControl("check"));
  window.InjectClick(pm.FindControl("off_btn"));  // disabled: nothing
  window.InjectClick(pm.FindControl("check_label"));  // a label takes no clicks
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& n : window.notifications) {
    if (n.type != ui::kNotifyWindowInit) seen.emplace_back(n.type, n.sender);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"click", "ok_btn"}, {"click", "check"}, {"selectchanged", "check"}};
  EXPECT_EQ(seen, want);
  // The option's click comes while it still shows its old state.
  for (const auto& n : window.notifications) {
    if (n.type == "click" && n.sender == "check") {
      EXPECT_FALSE(n.check_selected);
    }
    if (n.type == "selectchanged") {
      EXPECT_TRUE(n.check_selected);
    }
  }
  // A press that leaves the button before the release is no click.
  window.notifications.clear();
  const ui::Rect r = pm.FindControl("ok_btn")->GetPos();
  window.InjectMouseMove(r.left + 2, r.top + 2);
  window.InjectMouseDown(r.left + 2, r.top + 2);
  window.InjectMouseUp(r.right + 40, r.bottom + 40);
  EXPECT_TRUE(window.notifications.empty());
  // A disabled window takes no input.
  window.EnableWindow(false);
  window.InjectClick(pm.FindControl("ok_btn"));
  EXPECT_TRUE(window.notifications.empty());
}

TEST_F(UiKit, TimerFiresOnTheWindowThreadUntilKilled) {
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{}));
  ui::Control* bar = window.GetPaintManager().FindControl("bar");
  int fired = 0;
  window.on_notify = [&](ui::Notification& n) {
    if (n.type == ui::kNotifyTimer && n.sender == bar && n.w_param == 7 && ++fired == 3) {
      window.GetPaintManager().KillTimer(bar, 7);
    }
  };
  window.GetPaintManager().SetTimer(bar, 7, 5);
  ASSERT_TRUE(RunUntil([&] { return fired == 3; }));
  EXPECT_FALSE(window.GetPaintManager().HasTimers());
  for (const auto& n : window.notifications) EXPECT_EQ(n.thread, std::this_thread::get_id());
}

TEST_F(UiKit, MessagePostedFromAnotherThreadArrivesOnTheWindowThread) {
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{}));
  const platform::HWND handle = window.GetHWND();
  auto* payload = new std::string("status");
  std::thread poster([handle, payload] {
    EXPECT_TRUE(platform::PostMessageW(handle, platform::WM_USER + 16, reinterpret_cast<ui::WPARAM>(payload), 0));
    EXPECT_TRUE(platform::PostMessageW(handle, platform::WM_USER + 18, 0, 0));
  });
  poster.join();
  window.ShowWindow(true);
  std::thread([&window] { window.ShowWindow(false); }).join();
  EXPECT_FALSE(window.IsWindowVisible()) << "hidden at once for every thread";
  ASSERT_TRUE(RunUntil([&] { return window.messages.size() >= 2; }));
  EXPECT_EQ(window.messages[0].message, platform::WM_USER + 16);
  EXPECT_EQ(window.messages[1].message, platform::WM_USER + 18);
  EXPECT_EQ(window.messages[0].thread, std::this_thread::get_id());
  auto* received = reinterpret_cast<std::string*>(window.messages[0].w_param);
  EXPECT_EQ(*received, "status");
  delete received;
}

TEST_F(UiKit, MessagePostedFromAnotherProcessArrivesOnTheWindowThread) {
  const auto handle_file = dir_.path() / "handle";
  // The child starts before the window's threads do and waits for the
  // handle, as another installer finds it.
  auto child = test_support::ChildProcess::Fork([handle_file] {
    if (!test_support::WaitForFile(handle_file)) return 2;
    const std::string number = test_support::ReadFile(handle_file);
    const auto hwnd = platform::NumberToHandle(std::stoull(number));
    return platform::PostMessageW(hwnd, platform::WM_USER + 20, 0, 0) ? 0 : 1;
  });
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "controls", ui::Rect{}));
  test_support::WriteFile(dir_.path() / "handle.tmp", std::to_string(platform::HandleToNumber(window.GetHWND())));
  std::filesystem::rename(dir_.path() / "handle.tmp", handle_file);
  ASSERT_TRUE(RunUntil([&] { return !window.messages.empty(); }));
  EXPECT_EQ(window.messages[0].message, platform::WM_USER + 20);
  EXPECT_EQ(window.messages[0].thread, std::this_thread::get_id());
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(UiKit, ModalLoopReturnsTheCloseValueAndDisablesItsOwnerMeanwhile) {
  TestWindow owner;
  ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{}));
  TestWindow card;
  ASSERT_TRUE(card.Create(owner.GetHWND(), "card", ui::Rect{}));
  bool owner_disabled_meanwhile = false;
  bool owner_served_meanwhile = false;
  ui::Control* bar = card.GetPaintManager().FindControl("bar");
  card.on_notify = [&](ui::Notification& n) {
    if (n.type != ui::kNotifyTimer) return;
    owner_disabled_meanwhile = !owner.IsWindowEnabled();
    // The owner keeps taking its posted messages while the card is up.
    (void)owner.PostMessage(platform::WM_USER + 16, 0, 0);
    card.GetPaintManager().KillTimer(bar, 1);
  };
  owner.on_message = [&](ui::UINT m, ui::WPARAM) {
    if (m == platform::WM_USER + 16) {
      owner_served_meanwhile = true;
      card.Close(7);
    }
  };
  card.GetPaintManager().SetTimer(bar, 1, 1);
  EXPECT_EQ(card.ShowModal(), 7);
  EXPECT_TRUE(owner_disabled_meanwhile);
  EXPECT_TRUE(owner_served_meanwhile);
  EXPECT_TRUE(owner.IsWindowEnabled());
  // WM_ENABLE came with 0, then with 1.
  std::vector<ui::WPARAM> enables;
  for (const auto& m : owner.messages) {
    if (m.message == ui::WM_ENABLE) enables.push_back(m.w_param);
  }
  EXPECT_EQ(enables, (std::vector<ui::WPARAM>{0, 1}));
  EXPECT_FALSE(platform::IsWindow(card.GetHWND())) << "the closed window's handle addresses nothing";

  // A refused close keeps the window; a system close returns 0.
  TestWindow second;
  ASSERT_TRUE(second.Create(owner.GetHWND(), "second", ui::Rect{}));
  second.refuse_close = true;
  second.Close(1);
  ASSERT_TRUE(RunUntil([&] { return second.close_requests == 1; }));
  EXPECT_TRUE(second.IsAlive());
  second.refuse_close = false;
  (void)second.PostMessage(ui::WM_CLOSE, 0, 0);
  EXPECT_EQ(second.ShowModal(), 0);
}

// A window that would not fit its work area at the display's scale is drawn
// at the largest of the kit's scales at which its visible part does; where
// it fits, the display's scale stays, whatever step that is.
TEST(UiScale, AWindowThatDoesNotFitIsDrawnAtTheLargestScaleThatFits) {
  const ui::Size page{664, 616};
  const ui::Rect inset{12, 10, 12, 16};  // visible part 640 by 590
  struct Case {
    int display_percent;
    ui::Rect area;
    int want;
  };
  for (const Case& c : {Case{200, {0, 0, 1280, 760}, 125}, Case{150, {0, 0, 1280, 760}, 125},
                        Case{200, {0, 0, 1280, 1180}, 200}, Case{200, {0, 0, 1279, 1180}, 175},
                        Case{175, {0, 0, 1920, 1040}, 175}, Case{133, {0, 0, 1280, 760}, 125},
                        Case{200, {0, 0, 600, 500}, 100}, Case{100, {0, 0, 600, 500}, 100},
                        Case{300, {0, 0, 3840, 2120}, 300}, Case{300, {0, 0, 1920, 1040}, 175}}) {
    EXPECT_EQ(ui::FittingScale(c.display_percent, page, inset, c.area), c.want)
        << c.display_percent << " % on " << c.area.width() << "x" << c.area.height();
  }
}

// A window that closes takes the windows it owns with it, and theirs in
// turn: each ends as if dismissed (0, no close request of its own), so no
// card stays behind, waiting for an answer about a window that is gone. A
// window of no owner, or of another owner, stays.
TEST_F(UiKit, AClosingWindowTakesTheWindowsItOwnsWithIt) {
  TestWindow owner;
  ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{}));
  TestWindow card;
  ASSERT_TRUE(card.Create(owner.GetHWND(), "card", ui::Rect{}));
  TestWindow card_of_card;
  ASSERT_TRUE(card_of_card.Create(card.GetHWND(), "card of the card", ui::Rect{}));
  TestWindow other;
  ASSERT_TRUE(other.Create(nullptr, "other", ui::Rect{}));
  TestWindow card_of_other;
  ASSERT_TRUE(card_of_other.Create(other.GetHWND(), "card of the other", ui::Rect{}));

  owner.Close(5);
  ASSERT_TRUE(RunUntil([&] { return !owner.IsAlive(); }));
  EXPECT_EQ(owner.GetCloseResult(), 5);
  for (const TestWindow* owned : {&card, &card_of_card}) {
    EXPECT_FALSE(owned->IsAlive());
    EXPECT_EQ(owned->GetCloseResult(), 0);
    EXPECT_EQ(owned->close_requests, 0);
  }
  EXPECT_TRUE(other.IsAlive());
  EXPECT_TRUE(card_of_other.IsAlive());
}

// Moves, resizes and centring by the program keep what the window shows
// (the window less its layered inset, where the shadow goes) inside the
// work area; a window larger than the area keeps its left and top edges on
// the area's, so its caption stays reachable. Headless, the work area is
// kHeadlessWorkArea.
TEST_F(UiKit, TheProgramKeepsItsWindowsInsideTheWorkArea) {
  const ui::Rect area = ui::kHeadlessWorkArea;
  const ui::Rect inset{12, 10, 12, 16};
  TestWindow owner;
  ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{100, 100, 500, 400}));
  owner.GetPaintManager().SetLayeredInset(inset);
  struct Case {
    const char* what;
    ui::Rect asked;
    ui::Rect kept;
  };
  for (const Case& c : {
           Case{"inside", {100, 100, 500, 400}, {100, 100, 500, 400}},
           Case{"the shadow's margin off the area", {-12, -10, 388, 290}, {-12, -10, 388, 290}},
           Case{"above and left of the area", {-200, -300, 200, 0}, {-12, -10, 388, 290}},
           Case{"below and right of the area", {1800, 1000, 2200, 1300}, {1532, 796, 1932, 1096}},
           Case{"taller than the area", {300, 50, 700, 1250}, {300, -10, 700, 1190}},
           Case{"wider and taller than the area", {-500, -500, 2000, 1200}, {-12, -10, 2488, 1690}},
       }) {
    owner.MoveWindow(c.asked);
    EXPECT_EQ(owner.GetWindowRect(), c.kept) << c.what;
  }
  // A resize that grows the window past the area's bottom moves it up.
  owner.MoveWindow(ui::Rect{100, 700, 500, 1000});
  owner.ResizeClient(400, 500);
  EXPECT_EQ(owner.GetWindowRect(), (ui::Rect{100, area.bottom - 500 + inset.bottom, 500, area.bottom + inset.bottom}));
  // A window centred on an owner near the area's edge stays inside.
  owner.MoveWindow(ui::Rect{-12, -10, 388, 290});
  TestWindow card;
  ASSERT_TRUE(card.Create(owner.GetHWND(), "card", ui::Rect{0, 0, 600, 200}));
  card.GetPaintManager().SetLayeredInset(inset);
  card.CenterWindow();
  EXPECT_EQ(card.GetWindowRect(), (ui::Rect{-12, 40, 588, 240}));
}

// A layout that does not build ends creation with a clear error; the
// process goes on to its orderly shut-down.
TEST_F(UiKit, BrokenLayoutFailsCreationWithAClearError) {
  ui_test::LoadTestSkin(dir_.path() / "broken", {{"broken.xml", "<Window size=\"10,10\"><VerticalLayout>"}});
  TestWindow broken("broken.xml");
  EXPECT_FALSE(broken.Create(nullptr, "broken", ui::Rect{}));
  EXPECT_NE(broken.GetCreateError().find("broken.xml: XML error"), std::string::npos) << broken.GetCreateError();
  EXPECT_EQ(broken.GetHWND(), nullptr);
  TestWindow missing("missing.xml");
  EXPECT_FALSE(missing.Create(nullptr, "missing", ui::Rect{}));
  EXPECT_NE(missing.GetCreateError().find("missing.xml: not in the skin archive"), std::string::npos);
  std::string error;
  EXPECT_FALSE(ui::RenderLayoutToPng("missing.xml", {}, (dir_.path() / "x.png").string(), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(UiKit, NamedLayoutRendersToPngWithoutAWindow) {
  const auto png = dir_.path() / "snapshot.png";
  std::string error;
  ui::SnapshotOptions options;
  options.dpi = 144;
  options.layered_inset = ui::Rect{12, 10, 12, 16};
  ASSERT_TRUE(ui::RenderLayoutToPng(ui_test::kControlsLayout, options, png.string(), &error)) << error;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_image_surface_get_width(s), 480);
  // The inset stays transparent.
  EXPECT_EQ(cairo_image_surface_get_data(s)[3], 0);
  cairo_surface_destroy(s);
}

}  // namespace

namespace {

struct HookCall {
  int calls = 0;
  ui::Rect dirty;
  ui::Rect inset;
};

// Paints the top left pixel of the buffer pure red, as a post-process does.
void MarkCorner(std::uint8_t* pixels, int, int, int, const ui::Rect& inset, const ui::Rect& dirty, void* context) {
  auto* call = static_cast<HookCall*>(context);
  ++call->calls;
  call->dirty = dirty;
  call->inset = inset;
  pixels[0] = 0;
  pixels[1] = 0;
  pixels[2] = 255;
  pixels[3] = 255;
}

TEST_F(UiKit, PostRenderHookWorksOnTheLayeredBufferAfterEachRender) {
  TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "hooked", ui::Rect{}));
  HookCall call;
  ui::PaintManager& pm = window.GetPaintManager();
  pm.SetLayeredInset(ui::Rect{12, 10, 12, 16});
  pm.SetPostRenderHook(&MarkCorner, &call);
  window.Render();
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.dirty, (ui::Rect{0, 0, 320, 260}));
  EXPECT_EQ(call.inset, (ui::Rect{12, 10, 12, 16}));
  // The root sits inside the inset.
  EXPECT_EQ(pm.GetRoot()->GetPos(), (ui::Rect{12, 10, 308, 244}));
  auto* bar = pm.FindControlAs<ui::Progress>("bar");
  bar->SetValue(90);
  window.Render();
  EXPECT_EQ(call.calls, 2);
  EXPECT_EQ(call.dirty, bar->GetPos()) << "the hook learns what was drawn";
  const auto png = dir_.path() / "hooked.png";
  ASSERT_TRUE(window.SaveToPng(png.string()));
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  const std::uint8_t* p = cairo_image_surface_get_data(s);
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[3], 255);
  cairo_surface_destroy(s);
}

}  // namespace

namespace {

TEST(UiLabel, AlignWordsSetTheTextStyle) {
  struct Case {
    const char* attribute;
    const char* value;
    unsigned style;
  } cases[] = {
      {"align", "center", ui::kTextCenter | ui::kTextVCenter | ui::kTextSingleLine},
      {"align", "vcenter", ui::kTextLeft | ui::kTextVCenter | ui::kTextSingleLine},
      {"align", "right top", ui::kTextRight | ui::kTextTop | ui::kTextSingleLine},
      {"valign", "bottom", ui::kTextLeft | ui::kTextBottom | ui::kTextSingleLine},
      {"wordbreak", "true", ui::kTextLeft | ui::kTextVCenter | ui::kTextWordBreak},
      {"endellipsis", "true", ui::kTextLeft | ui::kTextVCenter | ui::kTextSingleLine | ui::kTextEndEllipsis},
  };
  for (const Case& c : cases) {
    ui::Label label;
    label.SetAttribute(c.attribute, c.value);
    EXPECT_EQ(label.GetTextStyle(), c.style) << c.attribute << "=" << c.value;
  }
}

}  // namespace

namespace {

// A label that keeps its text laid out between frames, with a rounded
// outline that is kept too.
constexpr const char* kKeptLayoutLabel = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="220,90">
  <Font id="0" name="DejaVu Sans" size="14"/>
  <VerticalLayout bkcolor="#FFFFFFFF">
    <Label name="label" float="true" pos="10,10,190,80" wordbreak="true" text="Kept layouts wrap &lt;b&gt;here&lt;/b&gt; and there" font="0" textcolor="#FF202020" bkcolor="#FFDDE4F0" borderround="16,16"/>
  </VerticalLayout>
</Window>
)";

class UiTextCache : public UiKit {
 protected:
  std::unique_ptr<ui::PaintManager> MakeWindow(const char* xml) {
    auto pm = std::make_unique<ui::PaintManager>();
    ui::BuildResult built = ui::BuildLayoutFromText("kept.xml", xml, *pm, nullptr);
    EXPECT_TRUE(built.root) << built.error;
    if (!built.root) return nullptr;
    pm->AttachRoot(std::move(built.root));
    pm->Resize(220, 90);
    return pm;
  }
  static std::vector<std::uint8_t> Pixels(ui::PaintManager& pm) {
    pm.Render();
    cairo_surface_t* surface = pm.surface();
    cairo_surface_flush(surface);
    const std::uint8_t* data = cairo_image_surface_get_data(surface);
    return std::vector<std::uint8_t>(
        data, data + static_cast<std::size_t>(cairo_image_surface_get_stride(surface)) *
                         cairo_image_surface_get_height(surface));
  }
};

// A kept layout or outline that outlived what shaped it would draw the old
// picture: after each change the window must equal one built with the
// change from the start.
TEST_F(UiTextCache, ChangedTextFontWidthStyleOrDpiIsDrawnAnew) {
  struct Case {
    const char* what;
    std::function<void(ui::PaintManager&, ui::Label&)> change;
    bool changes_picture;
  } cases[] = {
      {"text", [](ui::PaintManager&, ui::Label& l) { l.SetText("Other words entirely"); }, true},
      {"font", [](ui::PaintManager& pm, ui::Label&) { pm.AddFont(0, ui::FontSpec{"DejaVu Sans", 17, true}); },
       true},
      {"width", [](ui::PaintManager&, ui::Label& l) { l.SetFloatPos(ui::Rect{10, 10, 120, 80}); }, true},
      {"style", [](ui::PaintManager&, ui::Label& l) { l.SetTextStyle(ui::kTextRight | ui::kTextWordBreak); }, true},
      {"markup", [](ui::PaintManager&, ui::Label& l) { l.SetShowHtml(true); }, true},
      {"dpi", [](ui::PaintManager& pm, ui::Label&) { pm.SetScale(125); }, true},
      {"font set", [](ui::PaintManager& pm, ui::Label&) {
         ui::FontsChanged();
         pm.Invalidate();
       }, false},
  };
  for (const Case& c : cases) {
    auto kept = MakeWindow(kKeptLayoutLabel);
    ASSERT_NE(kept, nullptr);
    const std::vector<std::uint8_t> before = Pixels(*kept);
    c.change(*kept, *kept->FindControlAs<ui::Label>("label"));
    const std::vector<std::uint8_t> after = Pixels(*kept);

    auto fresh = MakeWindow(kKeptLayoutLabel);
    ASSERT_NE(fresh, nullptr);
    c.change(*fresh, *fresh->FindControlAs<ui::Label>("label"));
    EXPECT_EQ(after, Pixels(*fresh)) << c.what;
    if (c.changes_picture) {
      EXPECT_NE(after, before) << c.what << " shows";
    }
  }
}

// Text may skip the rounded outline's clip only where the outline covers
// it wholly; text reaching into a corner is still cut there.
TEST_F(UiTextCache, TextReachingIntoARoundedCornerIsCutByTheOutline) {
  // Full blocks fill the line from side to side and top to bottom.
  const auto window = [&](bool rounded, const char* text) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="220,90">
  <Font id="0" name="DejaVu Sans" size="28"/>
  <VerticalLayout bkcolor="#FFFFFFFF">
    <Label name="label" float="true" pos="10,10,190,80" align="top" font="0" textcolor="#FF202020" text=")";
    xml += text;
    xml += rounded ? R"(" borderround="60,60"/>)" : R"("/>)";
    xml += "\n  </VerticalLayout>\n</Window>\n";
    return MakeWindow(xml.c_str());
  };
  const char* kBlocks = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
  const auto pixel = [](const std::vector<std::uint8_t>& pixels, int x, int y) {
    return std::vector<std::uint8_t>(&pixels[(static_cast<std::size_t>(y) * 220 + x) * 4],
                                     &pixels[(static_cast<std::size_t>(y) * 220 + x) * 4] + 4);
  };
  auto square = window(false, kBlocks);
  auto rounded = window(true, kBlocks);
  auto empty = window(true, "");
  ASSERT_TRUE(square && rounded && empty);
  const std::vector<std::uint8_t> square_pixels = Pixels(*square);
  const std::vector<std::uint8_t> rounded_pixels = Pixels(*rounded);
  const std::vector<std::uint8_t> empty_pixels = Pixels(*empty);
  // Near the label's top left corner, outside its rounded outline (radius
  // 30) and below the top of the blocks.
  ASSERT_NE(pixel(square_pixels, 11, 18), pixel(empty_pixels, 11, 18)) << "the text reaches the corner";
  EXPECT_EQ(pixel(rounded_pixels, 11, 18), pixel(empty_pixels, 11, 18)) << "and is cut there";
  EXPECT_EQ(pixel(rounded_pixels, 100, 20), pixel(square_pixels, 100, 20)) << "inside, it is drawn";
}

}  // namespace
