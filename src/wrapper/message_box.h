#pragma once
// The card dialogs: small modal windows with a fixed card id that put a
// message in front of the user outside the main window's pages.
//
//   TinyMessageBox   title, content, up to two buttons, a close box and an
//                    optional warning logo before the title (nearly every
//                    card; see card_catalogue.h for which and their texts).
//   SimpleMessageBox title, a rich-text content the dialog fits its height
//                    to, one button.
//   FeedbackTipBox   the problem-feedback card: join the support group, go
//                    to the forum, copy diagnosis information.
//
// Each Show makes its own dialog, runs the kit's nested modal loop on the
// calling thread until the dialog is gone and destroys it before returning;
// nothing of a card outlives its call. The card's exposure begins when the
// dialog object is made (before its window) and ends when it is destroyed;
// both go out through wrapper::GetPageReports(). The owner, when given, is
// disabled while the card is open and enabled again afterwards; every other
// window of the thread keeps being served, so a notification handled
// meanwhile may open a further card on top.
//
// Threads: a dialog lives on the thread that calls Show (the start-up thread
// before the main window exists, the main window's thread afterwards).
//
// Failure: a layout that does not build ends the process at once with exit
// code 1 (the layouts are part of the program). Failures of the feedback
// functions, the reports and the confirm message are not seen by the cards.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "common/data_fetch/pyxo_group_cfg.h"
#include "ipc/ipc_packet.h"
#include "platform/wide.h"
#include "platform/window.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/option.h"
#include "ui/window_impl_base.h"

#include "vector_ctrl/window_shadow.h"

namespace wrapper {

// What Show returns: the value of the close request that ended the dialog.
inline constexpr int kCardResultSystemClose = 0;  // closed by the system; never "confirmed"
inline constexpr int kCardResultConfirm = 1;      // "confirm_btn" ("joinpyxo_btn" on the feedback card)
inline constexpr int kCardResultCancel = 2;       // "cancel_btn" ("forum_btn" on the feedback card)
inline constexpr int kCardResultCloseBox = 8;     // "close_btn"

// The source card id of a card shown while no main window exists.
inline constexpr const char* kNoneCard = "none_card";
inline constexpr const char* kFeedbackTipCardId = "install_feedback_tip_card";

// What the three dialogs share: creation (DPI scale, layout, inset, shadow),
// the exposure report of their life, the close-box click and the modal run.
class CardDialog : public ui::WindowImplBase {
 public:
  ~CardDialog() override;

  [[nodiscard]] const std::string& card_id() const { return card_id_; }
  [[nodiscard]] const std::string& source_card_id() const { return source_card_id_; }
  [[nodiscard]] const vector_ctrl::ShadowState* shadow() const { return shadow_.get(); }

 protected:
  // Reports the begin of the card's exposure.
  CardDialog(std::string card_id, std::string source_card_id);

  // Makes the window (hidden) owned by `parent` with the install source's
  // display name (or "Pelrin") as caption; without an owner it is kept above
  // the other windows while shown. False when the window table is full; a
  // layout that does not build has ended the process before.
  bool MakeWindow(platform::HWND parent);
  // Centres the window on its owner (the screen without one) and runs the
  // modal loop until the window is gone (the card-shown hook of the tests
  // first); returns the loop's value.
  int RunModal();

  ui::LRESULT OnCreate() override;
  ui::LRESULT HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param, bool& handled) override;
  void Notify(ui::Notification& notification) override;
  // Creates the vector controls whose tag (compared without regard to
  // case) is one of `tags`; null for any other tag.
  std::unique_ptr<ui::Control> CreateVectorControl(std::string_view class_name,
                                                   std::initializer_list<std::string_view> tags);
  // Handles a click of the dialog's own controls; false leaves it to the
  // close box.
  virtual bool OnClick(ui::Control* sender) = 0;
  // Closes with `result`, then reports the click of `element_id` with
  // `params` (close first: the loop returns the value whatever the report
  // does).
  void CloseAndReport(int result, std::string_view element_id, base::EventParams params = {});

  ui::Button* close_btn_ = nullptr;

 private:
  std::string card_id_;
  std::string source_card_id_;
  std::unique_ptr<vector_ctrl::ShadowState> shadow_;
};

class TinyMessageBox final : public CardDialog {
 public:
  // Shows the card and returns its result. `parent` may be null (no owner).
  // An empty confirm text hides the confirm button; an empty cancel text
  // hides the cancel button and moves the confirm button to the cancel
  // button's place. A non-zero `error_code` puts the warning logo before the
  // title. Every confirm also sends the "cancel_install" state message
  // (80005) to the app-store side.
  static int Show(platform::HWND parent, std::string_view card_id, std::string_view source_card_id,
                  WStringView title, WStringView content, const data::PyxoGroupCfg& group_cfg,
                  WStringView confirm, WStringView cancel, int error_code, bool hide_close);
  [[nodiscard]] static std::unique_ptr<TinyMessageBox> Create(std::string card_id, std::string source_card_id);

  [[nodiscard]] int error_code() const { return error_code_; }
  [[nodiscard]] const data::PyxoGroupCfg& group_cfg() const { return group_cfg_; }
  // The warning logo's place: the layout's hidden control until a non-zero
  // error code replaces it with the logo; null without one.
  [[nodiscard]] ui::Control* title_logo() const { return title_logo_; }

 private:
  TinyMessageBox(std::string card_id, std::string source_card_id);
  std::string GetWindowClassName() const override { return "pelrin_install_messagebox"; }
  std::string GetSkinFile() override { return "kivora_install_messagebox.xml"; }
  void InitWindow() override;
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override;
  bool OnClick(ui::Control* sender) override;
  void OnConfirm();
  void SetErrorCode(int error_code);

  data::PyxoGroupCfg group_cfg_;
  int error_code_ = 0;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Control* title_logo_ = nullptr;
  // A logo that found no container to sit in (never shown).
  std::unique_ptr<ui::Control> detached_logo_;
};

class SimpleMessageBox final : public CardDialog {
 public:
  // Shows the card (no owner) with `rich_text` in the kit's markup ("<n>"
  // breaks a line, "<c #AARRGGBB>...</c>" colours a run) and returns its
  // result (1 the button, 8 the close box, 0 a system close).
  static int Show(std::string_view card_id, std::string_view source_card_id, WStringView title,
                  WStringView rich_text, WStringView button);
  [[nodiscard]] static std::unique_ptr<SimpleMessageBox> Create(std::string card_id, std::string source_card_id);

  // Sizes the dialog to its content: 26 layout units per line of the text
  // as the label shows it, the button below it, the window 538 units wide
  // and 26 × lines + 184 high (scaled by the screen DPI), keeping its
  // centre. Does nothing without "content_label" or "confirm_btn".
  void FitToText();

 private:
  SimpleMessageBox(std::string card_id, std::string source_card_id);
  std::string GetWindowClassName() const override { return "pelrin_simple_messagebox"; }
  std::string GetSkinFile() override { return "kivora_simple_messagebox.xml"; }
  void InitWindow() override;
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override;
  bool OnClick(ui::Control* sender) override;

  ui::Button* confirm_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
};

class FeedbackTipBox final : public CardDialog {
 public:
  // Shows the feedback card ("install_feedback_tip_card") owned by `parent`;
  // its texts come from the layout. 1: the join-group button (opens the
  // group's join link), 2: the forum button (opens the feedback page), 8:
  // the close box; both buttons copy diagnosis information when the
  // diagnosis box is ticked (it starts ticked).
  static int Show(platform::HWND parent, std::string_view source_card_id, const data::PyxoGroupCfg& group_cfg);
  [[nodiscard]] static std::unique_ptr<FeedbackTipBox> Create(std::string source_card_id);

  [[nodiscard]] const data::PyxoGroupCfg& group_cfg() const { return group_cfg_; }

 private:
  explicit FeedbackTipBox(std::string source_card_id);
  std::string GetWindowClassName() const override { return "pelrin_install_feedback_box"; }
  std::string GetSkinFile() override { return "kivora_install_feedback_box.xml"; }
  void InitWindow() override;
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override;
  bool OnClick(ui::Control* sender) override;
  void OnJoinGroup();
  void OnForum();
  [[nodiscard]] bool DiagnosisSelected() const;

  data::PyxoGroupCfg group_cfg_;
  ui::Button* joinpyxo_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
};

// The actions the cards hand to other modules, in one place: the confirm
// message and the two feedback functions. Start-up leaves the defaults (the
// IPC layer's IpcSend, the feedback module); tests replace them to see what
// a card sends or opens without a browser or a diagnosis archive.
struct CardActions {
  // Sends one packet in the given scope (true global, false local).
  std::function<bool(std::shared_ptr<ipc::IpcPacket> packet, bool global_scope)> send_packet;
  std::function<void(const std::string& link, bool copy_diagnosis)> open_feedback_link;
  std::function<void(bool copy_diagnosis)> open_feedback_page;
};
// Replaces the actions; a member left empty keeps its default. An empty
// record restores all defaults. Any thread, before cards are shown.
void SetCardActionsForTesting(CardActions actions);

// Called with every card dialog as the first thing its modal loop does (on
// the card's thread, the card shown and its owner disabled), so a test can
// look at it, draw it and click it. Empty: none.
void SetCardShownHookForTesting(std::function<void(CardDialog& dialog)> hook);

}  // namespace wrapper
