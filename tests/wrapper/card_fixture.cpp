#include "card_fixture.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/multi_inst.h"
#include "common/ui/embedded_font.h"
#include "global_config/global_config.h"
#include "platform/resources.h"
#include "tool/screen_dpi.h"
#include "ui/message_loop.h"
#include "ui/skin_archive.h"
#include "wrapper/page_reports.h"

namespace card_test {
namespace {

constexpr std::uint16_t kSkinResourceId = 102;

struct FontsHolder {
  std::unique_ptr<ui::EmbeddedFonts> fonts;
  ~FontsHolder() { ui::UnloadEmbeddedFonts(std::move(fonts)); }
};

}  // namespace

void LoadProductSkinAndFonts() {
  static FontsHolder holder;
  if (ui::GetSkinArchive() == nullptr) {
    const auto module = platform::GetModuleHandleW(nullptr);
    const platform::HRSRC found =
        platform::FindResourceW(module, platform::MAKEINTRESOURCEW(kSkinResourceId), u"ZIPRES");
    ASSERT_NE(found, nullptr) << "no skin package in the test binary";
    const auto* data = static_cast<const std::uint8_t*>(platform::LockResource(platform::LoadResource(module, found)));
    std::string error;
    auto skin = ui::SkinArchive::OpenFromMemory(
        "membuffer", std::vector<std::uint8_t>(data, data + platform::SizeofResource(module, found)), &error);
    ASSERT_NE(skin, nullptr) << error;
    ui::SetSkinArchive(skin);
  }
  if (!holder.fonts) {
    holder.fonts = ui::LoadEmbeddedFonts(platform::GetModuleHandleW(nullptr), ui::InstallerFontSet());
    ASSERT_TRUE(holder.fonts);
    ASSERT_EQ(holder.fonts->registered_files.size(), 3u);
  }
}

void Click(wrapper::CardDialog& dialog, const std::string& name) {
  ui::Control* control = dialog.GetPaintManager().FindControl(name);
  if (control == nullptr || !control->IsVisible()) {
    ADD_FAILURE() << "no visible " << name << " on " << dialog.card_id();
    SystemClose(dialog);  // the card must end all the same
    return;
  }
  dialog.InjectClick(control);
}

void SystemClose(wrapper::CardDialog& dialog) {
  ASSERT_TRUE(dialog.PostMessage(ui::WM_SYSCOMMAND, ui::SC_CLOSE, 0));
}

void CardTest::SetUp() {
  MultiInst::Instance().Init(u"Pelrin");
  tool::GetScreenDpi() = tool::ScreenDpi{};
  LoadProductSkinAndFonts();
}

void CardTest::TearDown() {
  wrapper::SetCardShownHookForTesting({});
  wrapper::SetCardActionsForTesting({});
  wrapper::SetPageReports(nullptr);
  tool::GetScreenDpi() = tool::ScreenDpi{};
}

void CardTest::OnShown(std::function<void(wrapper::CardDialog&)> script) {
  wrapper::SetCardShownHookForTesting(std::move(script));
}

}  // namespace card_test
