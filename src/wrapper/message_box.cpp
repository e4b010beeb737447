#include "wrapper/message_box.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "global_config/global_config.h"
#include "ipc/installer_state_message.h"
#include "ipc/ipc_send.h"
#include "tool/feedback.h"
#include "tool/screen_dpi.h"
#include "ui/container.h"
#include "ui/text_painter.h"
#include "vector_ctrl/vector_controls.h"
#include "vector_ctrl/window_shadow.h"
#include "wrapper/page_reports.h"

namespace wrapper {
namespace {

// The confirm button's place when the cancel button is left out: the cancel
// button's own place (layout units, from the card's top left).
constexpr int kLoneConfirmLeft = 282;
constexpr int kLoneConfirmTop = 136;

// The warning logo's box and its padding in the title row (layout units).
constexpr int kWarningLogoSize = 20;
constexpr ui::Rect kWarningLogoPadding{0, 4, 6, 0};

// The simple box's text geometry (layout units): the width the text is
// measured in, the height of one line, the button's left edge and its top
// below the text, and the window's width and height beyond the text.
constexpr int kSimpleTextWidth = 466;
constexpr int kSimpleLineHeight = 26;
constexpr int kSimpleButtonLeft = 386;
constexpr int kSimpleButtonTopBeyondText = 94;
constexpr int kSimpleWindowWidth = 538;
constexpr int kSimpleWindowHeightBeyondText = 184;

constexpr int kBaseDpi = 96;

// Runs the card-shown hook of the tests inside the modal loop.
constexpr ui::UINT kRunShownHookMessage = platform::WM_USER + 0x7E0;

// The state message every confirm of a TinyMessageBox sends.
constexpr const char* kCancelInstallState = "cancel_install";

struct ActionSlots {
  std::mutex mutex;
  CardActions actions;
  std::function<void(CardDialog&)> shown_hook;
};

ActionSlots& Slots() {
  static ActionSlots slots;
  return slots;
}

CardActions CurrentActions() {
  ActionSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  CardActions actions = slots.actions;
  if (!actions.send_packet) {
    actions.send_packet = [](std::shared_ptr<ipc::IpcPacket> packet, bool global_scope) {
      return IpcSend(std::move(packet), global_scope);
    };
  }
  if (!actions.open_feedback_link) actions.open_feedback_link = diagnosis::OpenFeedbackLink;
  if (!actions.open_feedback_page) actions.open_feedback_page = diagnosis::OpenFeedbackPage;
  return actions;
}

int ScreenDpi() { return tool::GetScreenDpi().x; }

int ScaleByDpi(int layout_value, int dpi) { return ui::MulDiv(layout_value, dpi, kBaseDpi); }

// Keeps a float control's size and puts its top left at (left, top).
void MoveFloat(ui::Control* control, int left, int top) {
  const ui::Rect old = control->GetFloatPos();
  control->SetFloatPos(ui::Rect{left, top, left + old.width(), top + old.height()});
}

// The caption of a card window: the install source's display name, else
// the product's name.
std::string CardCaption() {
  if (g_global_config != nullptr) {
    const std::optional<std::string>& name = g_global_config->source.display_name;
    if (name && !name->empty()) return *name;
  }
  return "Pelrin";
}

}  // namespace

void SetCardActionsForTesting(CardActions actions) {
  ActionSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  slots.actions = std::move(actions);
}

void SetCardShownHookForTesting(std::function<void(CardDialog&)> hook) {
  ActionSlots& slots = Slots();
  std::lock_guard lock(slots.mutex);
  slots.shown_hook = std::move(hook);
}

// ---- CardDialog ------------------------------------------------------------

CardDialog::CardDialog(std::string card_id, std::string source_card_id)
    : card_id_(std::move(card_id)), source_card_id_(std::move(source_card_id)) {
  GetPageReports()->ReportDialogExposure(true, card_id_, source_card_id_);
}

CardDialog::~CardDialog() {
  DestroyWindow();
  // The shadow goes before the paint manager that calls it.
  if (shadow_) shadow_->Reset();
  shadow_.reset();
  GetPageReports()->ReportDialogExposure(false, card_id_, source_card_id_);
}

// A card with no owner stands for the whole run (another installer runs,
// the device cannot run the product): no window of its own keeps it in
// sight, and a window brought up or raised after it (the other installer's
// folder dialog coming up late, that installer's window raising itself)
// would cover it unseen.
bool CardDialog::MakeWindow(platform::HWND parent) {
  return Create(parent, CardCaption(), ui::Rect{},
                parent == nullptr ? ui::WindowLayer::kAboveOthers : ui::WindowLayer::kNormal);
}

int CardDialog::RunModal() {
  CenterWindow();
  bool hooked = false;
  {
    ActionSlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    hooked = static_cast<bool>(slots.shown_hook);
  }
  // The hook runs as the loop's first message, so it sees the card as the
  // user does: shown, its owner disabled.
  if (hooked) (void)PostMessage(kRunShownHookMessage);
  return ShowModal();
}

ui::LRESULT CardDialog::HandleCustomMessage(ui::UINT message, ui::WPARAM, ui::LPARAM, bool& handled) {
  handled = false;
  if (message != kRunShownHookMessage) return 0;
  handled = true;
  std::function<void(CardDialog&)> hook;
  {
    ActionSlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    hook = slots.shown_hook;
  }
  if (hook) hook(*this);
  return 0;
}

ui::LRESULT CardDialog::OnCreate() {
  // The window styles of the original (no caption bits, clipped children)
  // and the desktop compositor's frame have no counterpart here: the kit's
  // windows are undecorated layered buffers already.
  ui::PaintManager& manager = GetPaintManager();
  const int dpi = ScreenDpi();
  if (dpi > kBaseDpi) manager.SetScale(dpi * 100 / kBaseDpi);
  if (!BuildRoot(GetSkinFile())) {
    // A broken skin must not end the process behind the caller's back: the
    // card is not shown, Show answers as for a system close, and the caller
    // goes on to its orderly shut-down (log written, stage end reported).
    LogFormat("card {}: layout not built: {}")(card_id_, create_error_);
    return -1;
  }
  const ui::Rect& inset = vector_ctrl::kShadowInsetAt96Dpi;
  manager.SetLayeredInset(ui::Rect{ScaleByDpi(inset.left, dpi), ScaleByDpi(inset.top, dpi),
                                   ScaleByDpi(inset.right, dpi), ScaleByDpi(inset.bottom, dpi)});
  manager.Invalidate();
  shadow_ = std::make_unique<vector_ctrl::ShadowState>();
  shadow_->window = GetHWND();
  shadow_->paint_manager = &manager;
  shadow_->radius = ScaleByDpi(vector_ctrl::kDialogCornerRadiusAt96Dpi, dpi);
  shadow_->blur = vector_ctrl::kDefaultBlurSize;
  shadow_->offset = vector_ctrl::kDefaultShadowOffsetPx;
  shadow_->colour = vector_ctrl::kDefaultShadowColour;
  manager.SetPostRenderHook(&vector_ctrl::ApplyWindowShadow, shadow_.get());
  manager.Invalidate();
  return 0;
}

void CardDialog::Notify(ui::Notification& notification) {
  if (notification.type == ui::kNotifyClick && notification.sender != nullptr) {
    if (!OnClick(notification.sender) && notification.sender == close_btn_) {
      CloseAndReport(kCardResultCloseBox, "close_btn");
    }
  }
  WindowImplBase::Notify(notification);
}

std::unique_ptr<ui::Control> CardDialog::CreateVectorControl(std::string_view class_name,
                                                             std::initializer_list<std::string_view> tags) {
  for (std::string_view tag : tags) {
    if (platform::EqualsNoCase(class_name, tag)) return vector_ctrl::CreateVectorControl(tag);
  }
  return nullptr;
}

void CardDialog::CloseAndReport(int result, std::string_view element_id, base::EventParams params) {
  Close(result);
  GetPageReports()->ReportDialogClick(card_id_, source_card_id_, element_id, params);
}

// ---- TinyMessageBox --------------------------------------------------------

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : CardDialog(std::move(card_id), std::move(source_card_id)), group_cfg_(data::DefaultPyxoGroupCfg()) {}

std::unique_ptr<TinyMessageBox> TinyMessageBox::Create(std::string card_id, std::string source_card_id) {
  return std::unique_ptr<TinyMessageBox>(new TinyMessageBox(std::move(card_id), std::move(source_card_id)));
}

int TinyMessageBox::Show(platform::HWND parent, std::string_view card_id, std::string_view source_card_id,
                         WStringView title, WStringView content, const data::PyxoGroupCfg& group_cfg,
                         WStringView confirm, WStringView cancel, int error_code, bool hide_close) {
  std::unique_ptr<TinyMessageBox> box = Create(std::string(card_id), std::string(source_card_id));
  if (!box->MakeWindow(parent)) return kCardResultSystemClose;
  if (box->title_label_ != nullptr) box->title_label_->SetText(platform::ToUtf8(title));
  if (box->content_label_ != nullptr) box->content_label_->SetText(platform::ToUtf8(content));
  if (box->confirm_btn_ != nullptr) {
    if (!confirm.empty()) {
      box->confirm_btn_->SetText(platform::ToUtf8(confirm));
    } else {
      box->confirm_btn_->SetVisible(false);
    }
  }
  if (box->cancel_btn_ != nullptr) {
    if (!cancel.empty()) {
      box->cancel_btn_->SetText(platform::ToUtf8(cancel));
    } else {
      box->cancel_btn_->SetVisible(false);
      if (box->confirm_btn_ != nullptr) MoveFloat(box->confirm_btn_, kLoneConfirmLeft, kLoneConfirmTop);
    }
  }
  box->SetErrorCode(error_code);
  box->group_cfg_ = group_cfg;
  if (hide_close && box->close_btn_ != nullptr) box->close_btn_->SetVisible(false);
  const int result = box->RunModal();
  box.reset();
  return result;
}

void TinyMessageBox::InitWindow() {
  ui::PaintManager& manager = GetPaintManager();
  close_btn_ = manager.FindControlAs<ui::Button>("close_btn");
  confirm_btn_ = manager.FindControlAs<ui::Button>("confirm_btn");
  cancel_btn_ = manager.FindControlAs<ui::Button>("cancel_btn");
  title_label_ = manager.FindControlAs<ui::Label>("title_label");
  content_label_ = manager.FindControlAs<ui::Label>("content_label");
  title_logo_ = manager.FindControl("title_logo");
}

std::unique_ptr<ui::Control> TinyMessageBox::CreateControl(std::string_view class_name) {
  return CreateVectorControl(class_name, {"CloseButton", "RoundButton", "WarningLogo", "GdiplusBgLayout"});
}

void TinyMessageBox::SetErrorCode(int error_code) {
  error_code_ = error_code;
  if (error_code == 0 || title_logo_ == nullptr) return;
  auto logo = std::make_unique<vector_ctrl::WarningLogo>();
  logo->SetName("title_logo");
  logo->SetFixedWidth(kWarningLogoSize);
  logo->SetFixedHeight(kWarningLogoSize);
  logo->SetVisible(true);
  logo->SetPadding(kWarningLogoPadding);
  ui::Control* placed = logo.get();
  if (ui::Container* row = title_logo_->GetParent()) {
    const int index = row->GetItemIndex(title_logo_);
    (void)row->Remove(title_logo_);
    row->AddAt(std::move(logo), index);
  } else {
    detached_logo_ = std::move(logo);
  }
  title_logo_ = placed;
}

bool TinyMessageBox::OnClick(ui::Control* sender) {
  if (sender == confirm_btn_ && sender != nullptr) {
    OnConfirm();
    return true;
  }
  if (sender == cancel_btn_ && sender != nullptr) {
    CloseAndReport(kCardResultCancel, "cancel_btn");
    return true;
  }
  return false;
}

void TinyMessageBox::OnConfirm() {
  CloseAndReport(kCardResultConfirm, "confirm_btn");
  // Every confirm tells the app-store side that this install is being
  // cancelled, whatever the card: its results are not looked at.
  const InstallerStateMessage message{kCancelInstallState,
                                      g_global_config != nullptr ? g_global_config->sdk_product : std::string(),
                                      std::nullopt};
  std::shared_ptr<ipc::IpcPacket> packet;
  try {
    packet = MakeInstallerStatePacket(message);
  } catch (const nlohmann::json::exception&) {
    return;  // a product id that is not UTF-8 cannot be written as JSON
  }
  const CardActions actions = CurrentActions();
  (void)actions.send_packet(packet, true);
  (void)actions.send_packet(packet, false);
}

// ---- SimpleMessageBox ------------------------------------------------------

SimpleMessageBox::SimpleMessageBox(std::string card_id, std::string source_card_id)
    : CardDialog(std::move(card_id), std::move(source_card_id)) {}

std::unique_ptr<SimpleMessageBox> SimpleMessageBox::Create(std::string card_id, std::string source_card_id) {
  return std::unique_ptr<SimpleMessageBox>(new SimpleMessageBox(std::move(card_id), std::move(source_card_id)));
}

int SimpleMessageBox::Show(std::string_view card_id, std::string_view source_card_id, WStringView title,
                           WStringView rich_text, WStringView button) {
  std::unique_ptr<SimpleMessageBox> box = Create(std::string(card_id), std::string(source_card_id));
  if (!box->MakeWindow(nullptr)) return kCardResultSystemClose;
  if (box->title_label_ != nullptr) box->title_label_->SetText(platform::ToUtf8(title));
  if (box->content_label_ != nullptr) box->content_label_->SetText(platform::ToUtf8(rich_text));
  box->FitToText();
  if (box->confirm_btn_ != nullptr) box->confirm_btn_->SetText(platform::ToUtf8(button));
  const int result = box->RunModal();
  box.reset();
  return result;
}

void SimpleMessageBox::InitWindow() {
  ui::PaintManager& manager = GetPaintManager();
  close_btn_ = manager.FindControlAs<ui::Button>("close_btn");
  confirm_btn_ = manager.FindControlAs<ui::Button>("confirm_btn");
  title_label_ = manager.FindControlAs<ui::Label>("title_label");
  content_label_ = manager.FindControlAs<ui::Label>("content_label");
}

std::unique_ptr<ui::Control> SimpleMessageBox::CreateControl(std::string_view class_name) {
  return CreateVectorControl(class_name, {"CloseButton", "RoundButton", "GdiplusBgLayout"});
}

bool SimpleMessageBox::OnClick(ui::Control* sender) {
  if (sender == confirm_btn_ && sender != nullptr) {
    CloseAndReport(kCardResultConfirm, "confirm_btn");
    return true;
  }
  return false;
}

void SimpleMessageBox::FitToText() {
  if (content_label_ == nullptr || confirm_btn_ == nullptr) return;
  const int dpi = ScreenDpi();
  ui::PaintManager& manager = GetPaintManager();
  const ui::FontSpec& font = manager.GetFont(content_label_->GetFont());
  const int width = ScaleByDpi(kSimpleTextWidth, dpi);

  ui::TextRun probe;
  probe.text = "Ag";
  probe.font = &font;
  probe.scale_percent = manager.GetScale();
  probe.style = ui::kTextLeft | ui::kTextTop | ui::kTextSingleLine;
  const int line_height = ui::MeasureText(probe, width).cy;

  // Measured as the label shows it: its markup breaks lines ("<n>") and
  // its tags take no room, so the lines counted are the lines drawn.
  ui::TextRun text;
  text.text = content_label_->GetText();
  text.font = &font;
  text.scale_percent = manager.GetScale();
  text.style = ui::kTextLeft | ui::kTextTop | ui::kTextWordBreak;
  text.markup = content_label_->IsShowHtml();
  const int text_height = ui::MeasureText(text, width).cy;

  int lines = 1;
  if (line_height > 0) lines = std::max(1, (text_height + line_height - 1) / line_height);

  const ui::Rect label = content_label_->GetFloatPos();
  content_label_->SetFloatPos(ui::Rect{label.left, label.top, label.right, label.top + kSimpleLineHeight * lines});
  MoveFloat(confirm_btn_, kSimpleButtonLeft, kSimpleLineHeight * lines + kSimpleButtonTopBeyondText);

  const int new_width = ScaleByDpi(kSimpleWindowWidth, dpi);
  const int new_height = ScaleByDpi(kSimpleLineHeight * lines + kSimpleWindowHeightBeyondText, dpi);
  const ui::Rect old = GetWindowRect();
  const int left = (old.left + old.right) / 2 - new_width / 2;
  const int top = (old.top + old.bottom) / 2 - new_height / 2;
  MoveWindow(ui::Rect{left, top, left + new_width, top + new_height});
  GetPaintManager().Invalidate();
}

// ---- FeedbackTipBox --------------------------------------------------------

FeedbackTipBox::FeedbackTipBox(std::string source_card_id)
    : CardDialog(kFeedbackTipCardId, std::move(source_card_id)), group_cfg_(data::DefaultPyxoGroupCfg()) {}

std::unique_ptr<FeedbackTipBox> FeedbackTipBox::Create(std::string source_card_id) {
  return std::unique_ptr<FeedbackTipBox>(new FeedbackTipBox(std::move(source_card_id)));
}

int FeedbackTipBox::Show(platform::HWND parent, std::string_view source_card_id,
                         const data::PyxoGroupCfg& group_cfg) {
  std::unique_ptr<FeedbackTipBox> box = Create(std::string(source_card_id));
  if (!box->MakeWindow(parent)) return kCardResultSystemClose;
  box->group_cfg_ = group_cfg;
  const int result = box->RunModal();
  box.reset();
  return result;
}

void FeedbackTipBox::InitWindow() {
  ui::PaintManager& manager = GetPaintManager();
  close_btn_ = manager.FindControlAs<ui::Button>("close_btn");
  joinpyxo_btn_ = manager.FindControlAs<ui::Button>("joinpyxo_btn");
  forum_btn_ = manager.FindControlAs<ui::Button>("forum_btn");
  diagnosis_option_ = manager.FindControlAs<ui::Option>("diagnosis_option");
  content_label_ = manager.FindControlAs<ui::Label>("content_label");
}

std::unique_ptr<ui::Control> FeedbackTipBox::CreateControl(std::string_view class_name) {
  return CreateVectorControl(class_name, {"CloseButton", "RoundButton", "GdiplusBgLayout"});
}

bool FeedbackTipBox::DiagnosisSelected() const {
  return diagnosis_option_ != nullptr && diagnosis_option_->IsSelected();
}

bool FeedbackTipBox::OnClick(ui::Control* sender) {
  if (sender == nullptr) return false;
  if (sender == joinpyxo_btn_) {
    OnJoinGroup();
    return true;
  }
  if (sender == forum_btn_) {
    OnForum();
    return true;
  }
  return false;
}

void FeedbackTipBox::OnJoinGroup() {
  const bool diagnosis = DiagnosisSelected();
  Close(kCardResultConfirm);
  CurrentActions().open_feedback_link(group_cfg_.pyxo_group_link, diagnosis);
  base::EventParams params{{"setup", diagnosis ? "enable" : "disable"}};
  GetPageReports()->ReportDialogClick(card_id(), source_card_id(), "joinpyxo_btn", params);
}

void FeedbackTipBox::OnForum() {
  const bool diagnosis = DiagnosisSelected();
  Close(kCardResultCancel);
  CurrentActions().open_feedback_page(diagnosis);
  base::EventParams params{{"setup", diagnosis ? "enable" : "disable"}};
  GetPageReports()->ReportDialogClick(card_id(), source_card_id(), "forum_btn", params);
}

}  // namespace wrapper
