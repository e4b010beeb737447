#pragma once
// The cards start-up and the entry show before the installer window exists:
// no owner, source card "none_card". Each returns once the user closed it.
//
// Main thread. While the UI kit has no display open (start-up opens it when
// the session has one) no card is shown, since nobody could answer it: the
// card is logged and the call returns at once, so a run without a display
// still ends. Once the thread's session was ended (a stop signal:
// ui::Inbox::EndSession) a card ends at once as a system close.
#include "platform/wide.h"

namespace boot {

// "existing_install_card": another installer is running.
void ShowExistingInstallCard();
// "pelrin_network_error_card": the device condition could not be asked.
void ShowNetworkErrorCard();
// "pelrin_not_allow_card": `requirements` is FormatUnmetRequirements' text.
void ShowNotAllowedCard(const WString& requirements);

}  // namespace boot
