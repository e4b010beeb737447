/*
 * Holds the constant table of installer cards, one row per CardKind in the enum's order (checked
 * when compiling), and the functions that show them. A caller picks a kind; GetCardSpec indexes
 * the table by the enum's value, CardTitle and CardContent fill each text's first "{}" from the
 * CardCall, and ShowCard hands the result to one of three dialog classes chosen by the row's box.
 * Texts stay UTF-8 until Wide converts them for the dialog, and the dialog's result is returned
 * unchanged.
 */
#include "wrapper/card_catalogue.h"

#include <array>
#include <cstddef>

#include "global_config/global_config.h"

namespace wrapper {
namespace {

// The texts of the engine-unsupported cards, shared by three rows.
constexpr const char* kEnvUnsupportedTitle = "环境检测不支持";
constexpr const char* kEnvUnsupportedContent = "当前设备无法运行软件，期待您再次回来";
constexpr const char* kOtherInstallerContent = "检测到有另一安装进程运行中。";

constexpr CardBox kTiny = CardBox::kTiny;

// One row per CardKind, in its order. Unless a row says otherwise a card
// has no cancel text (so its confirm button sits on the right), error code
// 0 and its close box.
constexpr std::array<CardSpec, 17> kCatalogue = {{
    {CardKind::kNetworkError, "pelrin_network_error_card", kTiny, "提示", "网络异常，请检查网络后重试", "好的", "", 0,
     false},
    {CardKind::kNotAllow, "pelrin_not_allow_card", CardBox::kSimple, "当前设备暂不支持，以下配置不满足要求", "{}", "好的",
     "", 0, false},
    {CardKind::kExistingInstall, "existing_install_card", kTiny, "下载提示", kOtherInstallerContent, "确认", "", 0,
     false},
    {CardKind::kEngineRunning, "existing_install_card", kTiny, "提示", "检测到Kivoral引擎已在运行中，请稍候", "确认", "",
     0, false},
    {CardKind::kQuitInstall, "quit_install_card", kTiny, "退出安装", "确定要退出安装{}程序吗？", "退出", "取消", 0, false},
    {CardKind::kCheckEnvCancel, "check_env_cancel_card", kTiny, "已为你取消安装", "期待您再次回来", "完成", "", 0, false},
    {CardKind::kCheckEnvFailed, "check_env_failed_card", kTiny, kEnvUnsupportedTitle, kEnvUnsupportedContent,
     "取消安装", "", 0, false},
    {CardKind::kInstallFailed, "install_failed_card", kTiny, "{}安装失败", "请重新安装", "取消安装", "", 0, false},
    {CardKind::kInstallAppFailed, "install_app_failed_card", kTiny, "{}安装失败", "请重新安装，错误码{}", "取消安装", "",
     0, false},
    {CardKind::kInstallAppEnvUnsupported, "install_app_failed_card", kTiny, kEnvUnsupportedTitle,
     kEnvUnsupportedContent, "取消安装", "", 0, false},
    {CardKind::kInstallAppWithdrawn, "install_app_failed_card", kTiny, "软件下架", "{}系统维护中，暂不支持使用，敬请谅解",
     "取消安装", "", 0, false},
    {CardKind::kLiteVersionRefuse, "lite_version_refuse_card", kTiny, kEnvUnsupportedTitle, kEnvUnsupportedContent,
     "取消安装", "", 0, false},
    {CardKind::kRemovableTip, "removeable_tip_card", kTiny, "安装建议",
     "该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", "确定", "",
     0, false},
    {CardKind::kInstallSsdTip, "install_ssd_tip_card", kTiny, "请安装到SSD盘",
     "当前磁盘非SSD盘，文档、图库、内容搜索等能力将无法使用。", "", "重新选择", 1, true},
    {CardKind::kInstallSsdLowSpaceTip, "install_ssd_low_space_tip_card", kTiny, "请安装到空间充足的SSD盘",
     "当前磁盘剩余空间不足20GB，请选择其他磁盘，或清理空间后重试。", "", "重新选择", 1, true},
    // The feedback card's texts are its layout's own.
    {CardKind::kInstallFeedbackTip, kFeedbackTipCardId, CardBox::kFeedback, "问题反馈或建议",
     "若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。", "加频道反馈", "去论坛反馈", 0, false},
    // A notice only: its one button is the cancel button, since every
    // confirm of a tiny card tells the app-store side the install is
    // cancelled.
    {CardKind::kNoFolderDialog, "no_folder_dialog_card", kTiny, "提示",
     "未找到选择文件夹的程序（需要 zenity 或 kdialog），将安装到当前显示的目录。"
     "如需更换目录，请先安装 zenity 或 kdialog。",
     "", "好的", 0, false},
}};

// Row i must hold kind i, because GetCardSpec looks rows up by the enum's value; a row added or
// moved out of order would otherwise show another card's texts, so the build fails instead.
constexpr bool RowsFollowKinds() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (static_cast<std::size_t>(kCatalogue[i].kind) != i) return false;
  }
  return true;
}
static_assert(RowsFollowKinds(), "catalogue rows must follow the order of CardKind");

// `text` with its first "{}" replaced by `value`.
std::string Fill(std::string_view text, std::string_view value) {
  std::string out(text);
  // Only the first "{}" is replaced, so Fill("a{}b{}", "X") gives "aXb{}"; a text without "{}"
  // comes back unchanged, and an empty value just removes the placeholder.
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

WString Wide(const std::string& text) { return platform::FromUtf8(text); }

}  // namespace

std::span<const CardSpec> CardCatalogue() { return kCatalogue; }

// at() throws std::out_of_range for a kind whose value is 17 or more (a cast integer), rather than
// reading past the table.
const CardSpec& GetCardSpec(CardKind kind) { return kCatalogue.at(static_cast<std::size_t>(kind)); }

std::string CardTitle(CardKind kind, const CardCall& call) {
  // A non-empty override is returned as it is: its "{}" is not filled and title_arg goes unused.
  if (!call.title_override.empty()) return call.title_override;
  return Fill(GetCardSpec(kind).title, call.title_arg);
}

std::string CardContent(CardKind kind, const CardCall& call) {
  return Fill(GetCardSpec(kind).content, call.content_arg);
}

int ShowCard(CardKind kind, const CardCall& call) {
  const CardSpec& spec = GetCardSpec(kind);
  switch (spec.box) {
    case CardBox::kFeedback:
      // The feedback dialog receives none of the row's texts or buttons; only the owner, source
      // card and group configuration reach it.
      return FeedbackTipBox::Show(call.owner, call.source_card_id, call.group_cfg);
    case CardBox::kSimple:
      // The simple dialog gets no owner, cancel text, error code or close-box flag, so those row
      // fields have no effect for this box.
      return SimpleMessageBox::Show(spec.card_id, call.source_card_id, Wide(CardTitle(kind, call)),
                                    Wide(CardContent(kind, call)), Wide(spec.confirm));
    case CardBox::kTiny:
      // Tiny breaks out so that the tiny call after the switch also serves any box value the cases
      // do not name.
      break;
  }
  // Only the tiny dialog receives the row's cancel text, error code and hide_close; an empty
  // confirm or cancel text leaves that button out.
  return TinyMessageBox::Show(call.owner, spec.card_id, call.source_card_id, Wide(CardTitle(kind, call)),
                              Wide(CardContent(kind, call)), call.group_cfg, Wide(spec.confirm), Wide(spec.cancel),
                              spec.error_code, spec.hide_close);
}

int ShowNetworkErrorCard() { return ShowCard(CardKind::kNetworkError); }

int ShowNotAllowCard(WStringView rich_text) {
  CardCall call;
  // The caller's wide rich text becomes UTF-8 so that it can fill the content's "{}"; ShowCard
  // then converts the filled text back to wide.
  call.content_arg = platform::ToUtf8(rich_text);
  return ShowCard(CardKind::kNotAllow, call);
}

int ShowExistingInstallCard() { return ShowCard(CardKind::kExistingInstall); }

CardKind ExistingInstallCardFor(std::string_view sdk_product) {
  // An exact, case-sensitive match; any other product, the empty string included, gets the
  // other-installer card.
  return sdk_product == "RozeZev" ? CardKind::kEngineRunning : CardKind::kExistingInstall;
}

std::string QuitCardAppName(std::uint32_t ctrl_flags, std::string_view display_name) {
  // With the flag set the display name is returned even when it is empty, leaving no name in the
  // quit card's text.
  if ((ctrl_flags & kCtrlShowAppInstallProgress) != 0) return std::string(display_name);
  return "Pelrin";
}

}  // namespace wrapper
