/*
 * Implements the windows' wrapper::PageReports interface by forwarding each call, arguments
 * unchanged, to the reporting layer's free function of the same name, and hands one shared
 * instance to wrapper::SetPageReports. The windows see only the interface, so they reach the event
 * catalogue without depending on the reporting layer themselves. Start-up calls InstallPageReports
 * once, after the reporter is initialised.
 */
#include "boot/page_reports_bridge.h"

#include <memory>

#include "kivoral_report/page_events.h"
#include "wrapper/page_reports.h"

namespace boot {
namespace {

namespace kr = kivoral_report;

// Has no state: every override is a plain pass-through, and the params map goes on by non-const
// reference, just as the interface receives it.
class CataloguePageReports final : public wrapper::PageReports {
 public:
  void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id,
                      base::EventParams& params) override {
    kr::ReportExposure(begin, card_id, element_id, params);
  }
  void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                                base::EventParams& params) override {
    kr::ReportExposureWithLegacy(begin, card_id, element_id, legacy, params);
  }
  void ReportClick(std::string_view card_id, std::string_view element_id, base::EventParams& params) override {
    kr::ReportClick(card_id, element_id, params);
  }
  void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                             base::EventParams& params) override {
    kr::ReportClickWithLegacy(card_id, element_id, legacy, params);
  }
  void ReportPageIn(std::string_view card_id) override { kr::ReportPageIn(card_id); }
  void ReportWindowButtonsExposure(bool begin, std::string_view card_id, bool legacy) override {
    kr::ReportWindowButtonsExposure(begin, card_id, legacy);
  }
  void ReportInstallStartCardExposure(bool begin, bool legacy) override {
    kr::ReportInstallStartCardExposure(begin, legacy);
  }
  void ReportCustomInstallCardExposure(bool begin) override { kr::ReportCustomInstallCardExposure(begin); }
  void ReportInstallingCardExposure(bool begin) override { kr::ReportInstallingCardExposure(begin); }
  void ReportInstallCompleteCardExposure(bool begin, bool legacy) override {
    kr::ReportInstallCompleteCardExposure(begin, legacy);
  }
  void ReportSdkInstallStartCardExposure(bool legacy) override { kr::ReportSdkInstallStartCardExposure(legacy); }
  void ReportSdkInstallingCardExposure() override { kr::ReportSdkInstallingCardExposure(); }
  // The only override that reshapes its arguments: the card id and the legacy flag are packed into
  // a CardRecord, which is what the reporting layer's function takes.
  void ReportCardExposureEnd(std::string_view card_id, bool legacy) override {
    kr::ReportCardExposureEnd(kr::CardRecord{card_id, legacy});
  }
  void ReportDialogExposure(bool begin, std::string_view card_id, std::string_view source_card_id) override {
    kr::ReportDialogExposure(begin, card_id, source_card_id);
  }
  void ReportDialogClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                         base::EventParams& params) override {
    kr::ReportDialogClick(card_id, source_card_id, element_id, params);
  }
};

}  // namespace

// Each call creates a new shared instance and passes it to wrapper::SetPageReports.
void InstallPageReports() { wrapper::SetPageReports(std::make_shared<CataloguePageReports>()); }

}  // namespace boot
