/*
 * Builds the user-interface events. Each card's exposure function reports one event per element of
 * a fixed list through Expose, which starts a fresh map, optionally adds setup and legacy, and
 * calls ReportExposure. ReportExposure and ReportClick write page_id, card_id and element_id, then
 * go through ReportWithInstallerParams. ReportCardExposureEnd picks the element list by the
 * current page id and the card id. The dialog functions add source_card_id and the exit code to
 * each event.
 */
#include "kivoral_report/page_events.h"

#include <initializer_list>
#include <string>

#include "global_config/global_config.h"
#include "kivoral_report/installer_params.h"

namespace kivoral_report {
namespace {

constexpr std::string_view kInstallStartCard = "install_start_card";
constexpr std::string_view kCustomInstallCard = "custom_install_card";
constexpr std::string_view kInstallingCard = "installing_card";
constexpr std::string_view kInstallCompleteCard = "install_complete_card";
constexpr std::string_view kFeedbackTipCard = "install_feedback_tip_card";
constexpr std::string_view kQuitInstallCard = "quit_install_card";

// The elements each dialog card reports, whatever controls it shows.
constexpr std::string_view kFeedbackTipDialogElements[] = {"close_btn", "joinpyxo_btn", "forum_btn"};
constexpr std::string_view kDialogElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                "feedback_icon"};

// Maps an option's on/off state to the "setup" value of its exposure.
const char* Setup(bool enabled) { return enabled ? "enable" : "disable"; }

void WriteTarget(std::string_view card_id, std::string_view element_id, ReportParams& params) {
  // The page id is asked for on every event, so it follows install_ui at the time of the call.
  params["page_id"] = PageId();
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
}

// One exposure of `element` with `legacy` (when given) and `setup` (when
// given) in a fresh map.
void Expose(bool begin, std::string_view card_id, std::string_view element, const bool* legacy,
            const char* setup = nullptr) {
  ReportParams params;
  // "setup" is written first. The later writers add legacy, target and installer keys, none named
  // "setup", so it survives.
  if (setup != nullptr) params["setup"] = setup;
  if (legacy != nullptr) {
    ReportExposureWithLegacy(begin, card_id, element, *legacy, params);
  } else {
    ReportExposure(begin, card_id, element, params);
  }
}

}  // namespace

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, ReportParams& params) {
  WriteTarget(card_id, element_id, params);
  // Only an end exposure of the installing card gets these two keys. Closing it 4200 ms after the
  // task started gives duration_time "4200", or "0" if the task never started.
  if (!begin && card_id == kInstallingCard) {
    params["error_code"] = ExitCodeText();
    params["duration_time"] = std::to_string(MillisecondsSinceTaskStart());
  }
  ReportWithInstallerParams(begin ? "ry_imp" : "ry_imp_end", params);
}

void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                              ReportParams& params) {
  // The legacy flag goes in before the target keys, and the installer keys are written after both.
  params["legacy"] = FlagText(legacy);
  ReportExposure(begin, card_id, element_id, params);
}

void ReportClick(std::string_view card_id, std::string_view element_id, ReportParams& params) {
  WriteTarget(card_id, element_id, params);
  ReportWithInstallerParams("ry_clck", params);
}

void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                           ReportParams& params) {
  params["legacy"] = FlagText(legacy);
  ReportClick(card_id, element_id, params);
}

void ReportPageIn(std::string_view card_id) {
  // A page entry carries no page_id or element_id.
  ReportParams params{{"card_id", std::string(card_id)}};
  ReportWithInstallerParams("ry_pgin", params);
}

// Two events per call: close_btn, then mini_btn.
void ReportWindowButtonsExposure(bool begin, std::string_view card_id, bool legacy) {
  Expose(begin, card_id, "close_btn", &legacy);
  Expose(begin, card_id, "mini_btn", &legacy);
}

void ReportInstallStartCardExposure(bool begin, bool legacy) {
  ReportWindowButtonsExposure(begin, kInstallStartCard, legacy);
  Expose(begin, kInstallStartCard, "install_btn", &legacy);
  // The option's setup reflects terms_accepted at the moment the exposure is reported.
  Expose(begin, kInstallStartCard, "authorize_option", &legacy, Setup(g_global_config->terms_accepted));
  Expose(begin, kInstallStartCard, "terms_label", &legacy);
  Expose(begin, kInstallStartCard, "expand_btn", &legacy);
}

void ReportCustomInstallCardExposure(bool begin) {
  // One snapshot serves all four options. An unset option counts as "disable".
  const InstallSource source = g_global_config->SourceSnapshot();
  Expose(begin, kCustomInstallCard, "browse_btn", nullptr);
  Expose(begin, kCustomInstallCard, "start_menu_option", nullptr,
         Setup(source.create_start_menu_link.value_or(0) != 0));
  Expose(begin, kCustomInstallCard, "desktop_link_option", nullptr,
         Setup(source.create_desktop_link.value_or(0) != 0));
  Expose(begin, kCustomInstallCard, "auto_start_option", nullptr, Setup(source.auto_start_market.value_or(0) != 0));
  Expose(begin, kCustomInstallCard, "ai_launcher_option", nullptr, Setup(source.enable_ai_starter.value_or(0) != 0));
}

void ReportInstallingCardExposure(bool begin) {
  // The installing card's window buttons always report legacy "0", whatever the card record holds.
  ReportWindowButtonsExposure(begin, kInstallingCard, false);
  Expose(begin, kInstallingCard, "feedback_icon", nullptr);
  Expose(begin, kInstallingCard, "feedback_label", nullptr);
}

void ReportInstallCompleteCardExposure(bool begin, bool legacy) {
  ReportWindowButtonsExposure(begin, kInstallCompleteCard, legacy);
  Expose(begin, kInstallCompleteCard, "complete_btn", &legacy);
}

// Only end exposures on the SDK page. Compared with the normal start card, this list has
// cancel_btn but no mini_btn or expand_btn.
void ReportSdkInstallStartCardExposure(bool legacy) {
  constexpr bool kEnd = false;
  Expose(kEnd, kInstallStartCard, "install_btn", &legacy);
  Expose(kEnd, kInstallStartCard, "cancel_btn", &legacy);
  Expose(kEnd, kInstallStartCard, "authorize_option", &legacy, Setup(g_global_config->terms_accepted));
  Expose(kEnd, kInstallStartCard, "terms_label", &legacy);
  Expose(kEnd, kInstallStartCard, "close_btn", &legacy);
}

void ReportSdkInstallingCardExposure() {
  constexpr bool kEnd = false;
  Expose(kEnd, kInstallingCard, "none_element", nullptr);
  Expose(kEnd, kInstallingCard, "close_btn", nullptr);
}

void ReportCardExposureEnd(const CardRecord& card) {
  // On the SDK page only the start and installing cards report; any other card ends silently and
  // skips the normal lists below.
  if (PageId() == "popup_sdk_install") {
    if (card.card_id == kInstallStartCard) ReportSdkInstallStartCardExposure(card.legacy);
    if (card.card_id == kInstallingCard) ReportSdkInstallingCardExposure();
    return;
  }
  // The comparison is by content. A card id outside these four produces no event.
  if (card.card_id == kInstallStartCard) ReportInstallStartCardExposure(false, card.legacy);
  if (card.card_id == kCustomInstallCard) ReportCustomInstallCardExposure(false);
  if (card.card_id == kInstallingCard) ReportInstallingCardExposure(false);
  if (card.card_id == kInstallCompleteCard) ReportInstallCompleteCardExposure(false, card.legacy);
}

void ReportDialogExposure(bool begin, std::string_view card_id, std::string_view source_card_id) {
  // Each element gets a fresh map, so keys from one event do not leak into the next. The exit code
  // is read anew for each element.
  const auto report = [&](std::string_view element) {
    ReportParams params{{"source_card_id", std::string(source_card_id)}, {"error_code", ExitCodeText()}};
    ReportExposure(begin, card_id, element, params);
  };
  // The feedback tip card reports three events. Any other id, including an unknown one, reports
  // the five general dialog elements.
  if (card_id == kFeedbackTipCard) {
    for (std::string_view element : kFeedbackTipDialogElements) report(element);
  } else {
    for (std::string_view element : kDialogElements) report(element);
  }
}

void ReportDialogClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                       ReportParams& params) {
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = ExitCodeText();
  // Only the confirm click on the quit card gets the elapsed time.
  if (card_id == kQuitInstallCard && element_id == "confirm_btn") {
    params["duration_time"] = std::to_string(MillisecondsSinceTaskStart());
  }
  ReportClick(card_id, element_id, params);
}

}  // namespace kivoral_report
