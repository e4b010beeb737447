#pragma once
// The catalogue of every card the installer shows: its card id, the dialog
// that draws it and its fixed texts. Callers pick a card by kind, fill the
// "{}" of its title or content with their own value and show it; the card's
// result comes back unchanged (see message_box.h for the values). Only the
// quit card and the two SSD cards act on the result; every other caller
// goes on the same way whatever was pressed.
//
// Threads: as the dialogs (message_box.h): the card runs on the calling
// thread. The table itself is constant; any thread may read it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/data_fetch/pyxo_group_cfg.h"
#include "platform/wide.h"
#include "platform/window.h"
#include "wrapper/message_box.h"

namespace wrapper {

enum class CardKind {
  kNetworkError,               // the device-condition check did not reach its service
  kNotAllow,                   // the device may not run the product (rich text of the caller)
  kExistingInstall,            // another installer holds the single-instance lock
  kEngineRunning,              // the same card id when the SDK product is "RozeZev"
  kQuitInstall,                // the user closes the main window; 1 means quit
  kCheckEnvCancel,             // environment check cancelled on an installed product
  kCheckEnvFailed,             // environment check failed or timed out
  kInstallFailed,              // install task failed on a new install
  kInstallAppFailed,           // app download or install error; content takes the error code
  kInstallAppEnvUnsupported,   // store error 50000005
  kInstallAppWithdrawn,        // store error 50000001
  kLiteVersionRefuse,          // nothing to install on the lite edition
  kRemovableTip,               // chosen drive is not NTFS or ReFS; content takes the letter
  kInstallSsdTip,              // chosen drive is not an SSD; 2 chooses again
  kInstallSsdLowSpaceTip,      // chosen SSD lacks the space; 2 chooses again
  kInstallFeedbackTip,         // the problem-feedback card
  kNoFolderDialog,             // the desktop has no folder dialog to browse with
};

enum class CardBox { kTiny, kSimple, kFeedback };

// One row of the catalogue. Texts are UTF-8; a "{}" is filled by the
// caller's argument (CardCall). An empty confirm or cancel text leaves that
// button out.
struct CardSpec {
  CardKind kind;
  const char* card_id;
  CardBox box;
  const char* title;
  const char* content;
  const char* confirm;
  const char* cancel;
  int error_code;   // non-zero: warning logo before the title
  bool hide_close;  // the close box is hidden
};

// Every card, one row per kind, in the order of CardKind.
[[nodiscard]] std::span<const CardSpec> CardCatalogue();
[[nodiscard]] const CardSpec& GetCardSpec(CardKind kind);

// Who shows the card and what fills its texts.
struct CardCall {
  platform::HWND owner = nullptr;              // null: no owner (start-up)
  std::string source_card_id = kNoneCard;      // the main window's current card
  data::PyxoGroupCfg group_cfg = data::DefaultPyxoGroupCfg();
  std::string title_arg;                       // fills "{}" in the title
  std::string content_arg;                     // fills "{}" in the content
  std::string title_override;                  // not empty: replaces the title
};

// The title and content of `kind` with the call's arguments filled in.
[[nodiscard]] std::string CardTitle(CardKind kind, const CardCall& call);
[[nodiscard]] std::string CardContent(CardKind kind, const CardCall& call);

// Shows the card of `kind` (its dialog class, texts, error code and close
// box from the catalogue) and returns its result.
int ShowCard(CardKind kind, const CardCall& call = {});

// The cards of start-up and program entry: no owner, source "none_card",
// the built-in support group.
int ShowNetworkErrorCard();
int ShowNotAllowCard(WStringView rich_text);
int ShowExistingInstallCard();

// The card an install-task state 13 shows: the engine-running text for the
// SDK product "RozeZev", else the other-installer text.
[[nodiscard]] CardKind ExistingInstallCardFor(std::string_view sdk_product);
// What the quit card names: the install source's display name when the
// app-install bit (2) of `ctrl_flags` is set, else "Pelrin".
[[nodiscard]] std::string QuitCardAppName(std::uint32_t ctrl_flags, std::string_view display_name);

}  // namespace wrapper
