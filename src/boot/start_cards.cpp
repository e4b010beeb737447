#include "boot/start_cards.h"

#include "base/logger.h"
#include "base/text_convert.h"
#include "platform/display.h"

namespace boot {
namespace {

// True when the card can be shown; else logs it as not shown.
bool CanShow(const char* card_id, const WString& content) {
  if (platform::HasDesktopDisplay()) return true;
  LogFormat("no display, card {} not shown: {}")(card_id, WideToUtf8(content));
  return false;
}

}  // namespace

void ShowExistingInstallCard() {
  const WString content = u"检测到有另一安装进程运行中。";
  if (!CanShow("existing_install_card", content)) return;
  LogFormat("card existing_install_card: {}")(WideToUtf8(content));
}

void ShowNetworkErrorCard() {
  const WString content = u"网络异常，请检查网络后重试";
  if (!CanShow("pelrin_network_error_card", content)) return;
  LogFormat("card pelrin_network_error_card: {}")(WideToUtf8(content));
}

void ShowNotAllowedCard(const WString& requirements) {
  if (!CanShow("pelrin_not_allow_card", requirements)) return;
  LogFormat("card pelrin_not_allow_card: {}")(WideToUtf8(requirements));
}

}  // namespace boot
