// The card dialogs on the real UI kit with the program's skin package and
// fonts: results of every way out, button placement, the warning logo, the
// simple box fitted to its text, the modal run over an owner, and the end of
// the process when a layout does not build.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "card_fixture.h"
#include "global_config/global_config.h"
#include "platform/window.h"
#include "support/child_process.h"
#include "tool/screen_dpi.h"
#include "ui/container.h"
#include "ui/label.h"
#include "ui/message_loop.h"
#include "ui/skin_archive.h"
#include "ui/window_impl_base.h"
#include "vector_ctrl/vector_controls.h"
#include "wrapper/card_catalogue.h"

namespace {

using card_test::CardTest;
using card_test::Click;
using card_test::SystemClose;
using wrapper::CardDialog;
using wrapper::CardKind;

// A way out of a card: a click on the control `name`, or (null) the
// window system's close command.
struct WayOut {
  const char* name;
  int result;
};

void Leave(CardDialog& dialog, const WayOut& way) {
  if (way.name == nullptr) {
    SystemClose(dialog);
  } else {
    Click(dialog, way.name);
  }
}

class Cards : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    // The feedback card's buttons open a browser and pack a diagnosis
    // archive: recorded here instead.
    wrapper::CardActions actions;
    actions.open_feedback_link = [this](const std::string& link, bool copy) {
      opened_.push_back("link " + link + (copy ? " +diagnosis" : ""));
    };
    actions.open_feedback_page = [this](bool copy) { opened_.push_back(std::string("page") + (copy ? " +diagnosis" : "")); };
    actions.send_packet = [this](std::shared_ptr<ipc::IpcPacket>, bool) {
      ++sent_;
      return false;
    };
    wrapper::SetCardActionsForTesting(actions);
  }

  std::vector<std::string> opened_;
  int sent_ = 0;
};

TEST_F(Cards, EveryWayOutGivesItsResult) {
  const WayOut tiny[] = {{"confirm_btn", 1}, {"cancel_btn", 2}, {"close_btn", 8}, {nullptr, 0}};
  for (const WayOut& way : tiny) {
    SCOPED_TRACE(way.name ? way.name : "system close");
    OnShown([&](CardDialog& d) { Leave(d, way); });
    wrapper::CardCall call;
    call.content_arg = "Pelrin";
    EXPECT_EQ(wrapper::ShowCard(CardKind::kQuitInstall, call), way.result);
  }
  // Only the confirm button sends the state message (twice: both scopes).
  EXPECT_EQ(sent_, 2);

  const WayOut simple[] = {{"confirm_btn", 1}, {"close_btn", 8}, {nullptr, 0}};
  for (const WayOut& way : simple) {
    SCOPED_TRACE(way.name ? way.name : "system close");
    OnShown([&](CardDialog& d) { Leave(d, way); });
    EXPECT_EQ(wrapper::SimpleMessageBox::Show("pelrin_not_allow_card", wrapper::kNoneCard, u"标题", u"一行", u"好的"),
              way.result);
  }
  EXPECT_EQ(sent_, 2);  // the simple box sends nothing

  const WayOut feedback[] = {{"joinpyxo_btn", 1}, {"forum_btn", 2}, {"close_btn", 8}, {nullptr, 0}};
  for (const WayOut& way : feedback) {
    SCOPED_TRACE(way.name ? way.name : "system close");
    OnShown([&](CardDialog& d) { Leave(d, way); });
    EXPECT_EQ(wrapper::FeedbackTipBox::Show(nullptr, "installing_card",
                                            data::PyxoGroupCfg{"123456", "https://pyxo.example/join?g=1"}),
              way.result);
  }
  // The diagnosis box starts ticked, so both buttons ask for diagnosis.
  EXPECT_EQ(opened_, (std::vector<std::string>{"link https://pyxo.example/join?g=1 +diagnosis", "page +diagnosis"}));
}

// A stop ends the session of the thread that shows the cards, from another
// thread: the card on show closes as by the system (0), and so does every
// card shown on that thread later, before anyone could answer it. On a
// thread of its own, whose session this ends.
TEST_F(Cards, AnEndedSessionClosesTheCardShownAndEveryLaterOne) {
  std::vector<int> results;
  std::vector<std::string> shown;
  std::thread cards_thread([&] {
    const std::shared_ptr<ui::Inbox> inbox = ui::MessageLoop::ForThisThread().inbox();
    std::thread stop;
    OnShown([&](CardDialog& dialog) {
      shown.push_back(dialog.card_id());
      if (!stop.joinable()) stop = std::thread([inbox] { inbox->EndSession(); });
    });
    results.push_back(
        wrapper::SimpleMessageBox::Show("pelrin_not_allow_card", wrapper::kNoneCard, u"标题", u"一行", u"好的"));
    wrapper::CardCall call;
    call.content_arg = "Pelrin";
    results.push_back(wrapper::ShowCard(CardKind::kQuitInstall, call));
    stop.join();
  });
  cards_thread.join();
  EXPECT_EQ(results, (std::vector<int>{wrapper::kCardResultSystemClose, wrapper::kCardResultSystemClose}));
  EXPECT_EQ(shown, (std::vector<std::string>{"pelrin_not_allow_card", "quit_install_card"}));
  EXPECT_EQ(sent_, 0);
}

TEST_F(Cards, UntickedDiagnosisBoxOpensWithoutDiagnosis) {
  OnShown([](CardDialog& d) {
    Click(d, "diagnosis_option");
    Click(d, "forum_btn");
  });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kInstallFeedbackTip), 2);
  EXPECT_EQ(opened_, (std::vector<std::string>{"page"}));
}

TEST_F(Cards, ButtonsFollowTheTextsAndTheErrorCodeAddsTheLogo) {
  // Card origin inside the window: the layered inset's left and top.
  const int x0 = vector_ctrl::kShadowInsetAt96Dpi.left;
  const int y0 = vector_ctrl::kShadowInsetAt96Dpi.top;
  bool seen = false;

  // No cancel text: the confirm button alone, at the cancel button's place.
  OnShown([&](CardDialog& d) {
    seen = true;
    d.Render();
    // The click only queues the close: the checks below still see the card.
    Click(d, "confirm_btn");
    auto* confirm = d.GetPaintManager().FindControl("confirm_btn");
    auto* cancel = d.GetPaintManager().FindControl("cancel_btn");
    EXPECT_TRUE(confirm->IsVisible());
    EXPECT_FALSE(cancel->IsVisible());
    EXPECT_EQ(confirm->GetPos(), (ui::Rect{x0 + 282, y0 + 136, x0 + 386, y0 + 176}));
    EXPECT_EQ(confirm->GetText(), "好的");
    EXPECT_TRUE(d.GetPaintManager().FindControl("close_btn")->IsVisible());
    // Error code 0: the hidden place holder stays, no logo.
    auto* logo = d.GetPaintManager().FindControl("title_logo");
    ASSERT_NE(logo, nullptr);
    EXPECT_FALSE(logo->IsVisible());
    EXPECT_EQ(dynamic_cast<vector_ctrl::WarningLogo*>(logo), nullptr);
    // The feedback entry of the layout stays hidden.
    EXPECT_FALSE(d.GetPaintManager().FindControl("feedback_icon")->IsVisible());
    EXPECT_FALSE(d.GetPaintManager().FindControl("feedback_label")->IsVisible());
  });
  EXPECT_EQ(wrapper::ShowNetworkErrorCard(), 1);
  EXPECT_TRUE(seen);

  // No confirm text (the SSD cards): the cancel button alone at its own
  // place, the close box hidden, the warning logo first in the title row.
  seen = false;
  OnShown([&](CardDialog& d) {
    seen = true;
    d.Render();
    Click(d, "cancel_btn");
    auto& tiny = dynamic_cast<wrapper::TinyMessageBox&>(d);
    auto* confirm = d.GetPaintManager().FindControl("confirm_btn");
    auto* cancel = d.GetPaintManager().FindControl("cancel_btn");
    EXPECT_FALSE(confirm->IsVisible());
    EXPECT_TRUE(cancel->IsVisible());
    EXPECT_EQ(cancel->GetPos(), (ui::Rect{x0 + 282, y0 + 136, x0 + 386, y0 + 176}));
    EXPECT_FALSE(d.GetPaintManager().FindControl("close_btn")->IsVisible());
    EXPECT_EQ(tiny.error_code(), 1);
    auto* logo = dynamic_cast<vector_ctrl::WarningLogo*>(tiny.title_logo());
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(d.GetPaintManager().FindControl("title_logo"), logo);
    EXPECT_TRUE(logo->IsVisible());
    EXPECT_EQ(logo->GetParent()->GetItemIndex(logo), 0);
    EXPECT_EQ(logo->GetPos().width(), 20);
    EXPECT_EQ(logo->GetPos().height(), 20);
    EXPECT_EQ(logo->GetPadding(), (ui::Rect{0, 4, 6, 0}));
  });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kInstallSsdTip), 2);
  EXPECT_TRUE(seen);
}

TEST_F(Cards, CaptionIsTheDisplayNameOrPelrin) {
  for (const char* name : {"", "星空游戏"}) {
    g_global_config->source.display_name = name;
    const std::u16string caption = *name != '\0' ? platform::FromUtf8(name) : u"Pelrin";
    OnShown([&](CardDialog& d) {
      EXPECT_EQ(platform::FindWindowW(u"pelrin_install_messagebox", caption.c_str()), d.GetHWND());
      Click(d, "close_btn");
    });
    EXPECT_EQ(wrapper::ShowExistingInstallCard(), 8);
  }
  g_global_config->source.display_name = std::string();
}

// One line: a 26-unit label, the button at (386, 120), a 538 x 210 window;
// each further line adds 26 units; all scaled by the screen DPI.
TEST_F(Cards, SimpleBoxFitsItsText) {
  struct Case {
    int dpi;
    const char16_t* text;
    int lines;
  } cases[] = {
      {96, u"当前设备暂不支持", 1},
      {96, u"", 1},
      {96,
       u"系统：Windows 10 x64架构  <c #95614E>本机 Windows 7 x86</c><n>内存：≥16GB  <c #95614E>本机 8GB</c><n>"
       u"硬盘：固态硬盘  <c #95614E>本机 非固态硬盘</c>",
       3},
      {144, u"内存：≥16GB  <c #95614E>本机 8GB</c>", 1},
      {144, u"a<n>b<n>c", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dpi) + " " + platform::ToUtf8(c.text));
    tool::GetScreenDpi().x = c.dpi;
    tool::GetScreenDpi().y = c.dpi;
    bool seen = false;
    OnShown([&](CardDialog& d) {
      seen = true;
      Click(d, "confirm_btn");
      const ui::Rect r = d.GetWindowRect();
      EXPECT_EQ(r.width(), ui::MulDiv(538, c.dpi, 96));
      EXPECT_EQ(r.height(), ui::MulDiv(26 * c.lines + 184, c.dpi, 96));
      const ui::Rect label = d.GetPaintManager().FindControl("content_label")->GetFloatPos();
      EXPECT_EQ(label.height(), 26 * c.lines);
      const ui::Rect button = d.GetPaintManager().FindControl("confirm_btn")->GetFloatPos();
      EXPECT_EQ(button, (ui::Rect{386, 26 * c.lines + 94, 490, 26 * c.lines + 134}));
      EXPECT_EQ(d.GetPaintManager().GetLayeredInset(),
                (ui::Rect{ui::MulDiv(12, c.dpi, 96), ui::MulDiv(10, c.dpi, 96), ui::MulDiv(12, c.dpi, 96),
                          ui::MulDiv(16, c.dpi, 96)}));
      ASSERT_NE(d.shadow(), nullptr);
      EXPECT_EQ(d.shadow()->radius, ui::MulDiv(24, c.dpi, 96));
      // Centred on the screen after the fit.
      EXPECT_LE(std::abs((r.left + r.right) - 1920), 1);
      EXPECT_LE(std::abs((r.top + r.bottom) - 1080), 1);
    });
    EXPECT_EQ(wrapper::ShowNotAllowCard(c.text), 1);
    EXPECT_TRUE(seen);
  }
}

TEST_F(Cards, LongTextWrapsOntoMoreLines) {
  OnShown([](CardDialog& d) {
    const int height = d.GetWindowRect().height();
    EXPECT_GE(height, 26 * 2 + 184);
    EXPECT_EQ((height - 184) % 26, 0) << height;
    Click(d, "close_btn");
  });
  EXPECT_EQ(wrapper::ShowNotAllowCard(
                u"该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"),
            8);
}

// A window of the tests that owns cards: drawn from the message box's layout.
class OwnerWindow : public ui::WindowImplBase {
 public:
  std::function<void(ui::UINT)> on_message;

 protected:
  std::string GetWindowClassName() const override { return "card_test_owner"; }
  std::string GetSkinFile() override { return "kivora_install_messagebox.xml"; }
  std::unique_ptr<ui::Control> CreateControl(std::string_view name) override {
    return vector_ctrl::CreateVectorControl(name);
  }
  ui::LRESULT HandleCustomMessage(ui::UINT m, ui::WPARAM, ui::LPARAM, bool& handled) override {
    handled = m >= platform::WM_USER;
    if (handled && on_message) on_message(m);
    return 0;
  }
};

TEST_F(Cards, CardRunsModalOverItsOwnerAndCardsStack) {
  OwnerWindow owner;
  ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{100, 100, 700, 500})) << owner.GetCreateError();
  int depth = 0;
  bool owner_served = false;
  CardDialog* first = nullptr;
  owner.on_message = [&](ui::UINT) {
    // The owner keeps being served while its card runs: open a second card
    // on top of the first, owned by it.
    owner_served = true;
    wrapper::CardCall call;
    call.owner = first->GetHWND();
    call.source_card_id = "install_start_card";
    EXPECT_EQ(wrapper::ShowCard(CardKind::kCheckEnvCancel, call), 8);
    EXPECT_TRUE(first->IsWindowEnabled());
    Click(*first, "confirm_btn");
  };
  OnShown([&](CardDialog& d) {
    ++depth;
    if (depth == 1) {
      first = &d;
      EXPECT_FALSE(owner.IsWindowEnabled());
      // Centred on the owner.
      const ui::Rect r = d.GetWindowRect();
      EXPECT_LE(std::abs((r.left + r.right) - 800), 1);
      EXPECT_LE(std::abs((r.top + r.bottom) - 600), 1);
      std::thread([h = owner.GetHWND()] { (void)platform::PostMessageW(h, platform::WM_USER + 5, 0, 0); }).join();
    } else {
      EXPECT_EQ(d.card_id(), "check_env_cancel_card");
      EXPECT_EQ(d.source_card_id(), "install_start_card");
      EXPECT_FALSE(first->IsWindowEnabled());
      Click(d, "close_btn");
    }
  });
  wrapper::CardCall call;
  call.owner = owner.GetHWND();
  call.source_card_id = "install_start_card";
  call.content_arg = "Pelrin";
  EXPECT_EQ(wrapper::ShowCard(CardKind::kQuitInstall, call), 1);
  EXPECT_TRUE(owner_served);
  EXPECT_EQ(depth, 2);
  EXPECT_TRUE(owner.IsWindowEnabled());
  owner.DestroyWindow();
}

TEST_F(Cards, CataloguePicksTheSdkVariantAndTheQuitName) {
  EXPECT_EQ(wrapper::ExistingInstallCardFor("RozeZev"), CardKind::kEngineRunning);
  EXPECT_EQ(wrapper::ExistingInstallCardFor(""), CardKind::kExistingInstall);
  EXPECT_EQ(wrapper::ExistingInstallCardFor("rozezev"), CardKind::kExistingInstall);
  EXPECT_EQ(wrapper::QuitCardAppName(kCtrlShowAppInstallProgress, "星空游戏"), "星空游戏");
  EXPECT_EQ(wrapper::QuitCardAppName(kCtrlUninstallOnFailure | kCtrlCheckEnvironment, "星空游戏"), "Pelrin");
  EXPECT_EQ(std::string(wrapper::GetCardSpec(CardKind::kEngineRunning).card_id), "existing_install_card");
}

// A card whose layout does not build is not shown: Show answers as for a
// system close and the process goes on to its own orderly end.
TEST_F(Cards, LayoutThatDoesNotBuildShowsNothingAndTheCallerGoesOn) {
  test_support::ChildProcess child = test_support::ChildProcess::Fork([] {
    ui::SetSkinArchive(nullptr);
    return wrapper::ShowNetworkErrorCard() == wrapper::kCardResultSystemClose ? 42 : 1;
  });
  EXPECT_EQ(child.Wait(), 42);
}

}  // namespace
