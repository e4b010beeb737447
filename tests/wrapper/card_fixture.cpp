/*
 * Click and SystemClose drive an open card as a user or the window system would. CardTest's SetUp
 * saves the configuration, resets the screen DPI and loads the skin and fonts; TearDown clears the
 * card hooks and page reports, resets the DPI and drops the saved configuration.
 */
#include "card_fixture.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/multi_inst.h"
#include "global_config/global_config.h"
#include "tool/screen_dpi.h"
#include "ui/message_loop.h"
#include "window_fixture.h"
#include "wrapper/page_reports.h"

namespace card_test {

void Click(wrapper::CardDialog& dialog, const std::string& name) {
  ui::Control* control = dialog.GetPaintManager().FindControl(name);
  if (control == nullptr || !control->IsVisible()) {
    ADD_FAILURE() << "no visible " << name << " on " << dialog.card_id();
    // A missing or hidden control still posts a close, so the card's modal loop ends instead of
    // hanging the test.
    SystemClose(dialog);  // the card must end all the same
    return;
  }
  dialog.InjectClick(control);
}

void SystemClose(wrapper::CardDialog& dialog) {
  ASSERT_TRUE(dialog.PostMessage(ui::WM_SYSCOMMAND, ui::SC_CLOSE, 0));
}

void CardTest::SetUp() {
  saved_config_.emplace();
  MultiInst::Instance().Init(u"Pelrin");
  tool::GetScreenDpi() = tool::ScreenDpi{};
  ASSERT_NO_FATAL_FAILURE(wrapper_test::LoadSkinAndFonts());
}

void CardTest::TearDown() {
  // Cleared so one test's script never runs on a later test's cards.
  wrapper::SetCardShownHookForTesting({});
  wrapper::SetCardActionsForTesting({});
  wrapper::SetPageReports(nullptr);
  tool::GetScreenDpi() = tool::ScreenDpi{};
  saved_config_.reset();
}

void CardTest::OnShown(std::function<void(wrapper::CardDialog&)> script) {
  wrapper::SetCardShownHookForTesting(std::move(script));
}

}  // namespace card_test
