#pragma once
// The catalogue's user-interface events: element exposure ("ry_imp" when an
// element becomes visible, "ry_imp_end" when it stops), clicks ("ry_clck")
// and page entries ("ry_pgin"), with the fixed element lists of each card
// and dialog card. Every event carries the installer parameters
// (installer_params.h).
//
// Any thread (the window's, in practice); no state. Maps passed in are
// extended in place and keep the added keys.
#include <string_view>

#include "kivoral_report/reporter.h"

namespace kivoral_report {

// The card the window shows: its id and its legacy flag.
struct CardRecord {
  std::string_view card_id;
  bool legacy = false;
};

// page_id, card_id, element_id; an end exposure of "installing_card" also
// error_code and duration_time.
void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, ReportParams& params);
void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                              ReportParams& params);
void ReportClick(std::string_view card_id, std::string_view element_id, ReportParams& params);
void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                           ReportParams& params);
// card_id and the installer parameters only.
void ReportPageIn(std::string_view card_id);

void ReportWindowButtonsExposure(bool begin, std::string_view card_id, bool legacy);
void ReportInstallStartCardExposure(bool begin, bool legacy);
void ReportCustomInstallCardExposure(bool begin);
void ReportInstallingCardExposure(bool begin);
void ReportInstallCompleteCardExposure(bool begin, bool legacy);
// End of exposure on the SDK page.
void ReportSdkInstallStartCardExposure(bool legacy);
void ReportSdkInstallingCardExposure();
// End of exposure of every element of `card` on the current page.
void ReportCardExposureEnd(const CardRecord& card);

// A dialog card's elements: three for "install_feedback_tip_card", five for
// every other card, each with source_card_id and error_code.
void ReportDialogExposure(bool begin, std::string_view card_id, std::string_view source_card_id);
// A dialog element's click; "quit_install_card" / "confirm_btn" also
// carries duration_time.
void ReportDialogClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                       ReportParams& params);

}  // namespace kivoral_report
