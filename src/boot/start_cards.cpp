#include "boot/start_cards.h"

#include "base/logger.h"
#include "base/text_convert.h"
#include "common/ui/embedded_font.h"
#include "ui/display.h"
#include "wrapper/card_catalogue.h"

namespace boot {
namespace {

// True when the card can be shown; else logs it as not shown.
bool CanShow(const char* card_id, const WString& content) {
  if (ui::IsDisplayOpen()) {
    // A stop gave the fonts up while one was being added (the card then
    // ends at once): its text must not be looked up while the font list
    // still changes.
    if (!ui::WaitForFontLoad()) LogFormat("card {}: the embedded fonts are still being loaded")(card_id);
    return true;
  }
  LogFormat("no display, card {} not shown: {}")(card_id, WideToUtf8(content));
  return false;
}

}  // namespace

void ShowExistingInstallCard() {
  if (!CanShow("existing_install_card", u"检测到有另一安装进程运行中。")) return;
  (void)wrapper::ShowExistingInstallCard();
}

void ShowNetworkErrorCard() {
  if (!CanShow("pelrin_network_error_card", u"网络异常，请检查网络后重试")) return;
  (void)wrapper::ShowNetworkErrorCard();
}

void ShowNotAllowedCard(const WString& requirements) {
  if (!CanShow("pelrin_not_allow_card", requirements)) return;
  (void)wrapper::ShowNotAllowCard(requirements);
}

}  // namespace boot
