#pragma once
// The page and card events of the windows ("ry_imp", "ry_imp_end",
// "ry_clck", "ry_pgin" with their fixed element lists). The reporting layer
// that builds them sits above the windows, so start-up installs its
// implementation here (boot::InstallPageReports) and the windows call
// GetPageReports(). Until one is installed the calls do nothing, so windows
// built in tests without the reporting layer run unchanged; tests that check
// the events install a recording one.
//
// Threading: SetPageReports and GetPageReports may run on any thread; an
// implementation must be callable from any thread. The maps passed in are
// extended in place and keep the added keys.
#include <memory>
#include <string_view>

#include "base/event_sink.h"

namespace wrapper {

class PageReports {
 public:
  virtual ~PageReports() = default;

  virtual void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id,
                              base::EventParams& params) = 0;
  virtual void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id,
                                        bool legacy, base::EventParams& params) = 0;
  virtual void ReportClick(std::string_view card_id, std::string_view element_id, base::EventParams& params) = 0;
  virtual void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                                     base::EventParams& params) = 0;
  virtual void ReportPageIn(std::string_view card_id) = 0;
  virtual void ReportWindowButtonsExposure(bool begin, std::string_view card_id, bool legacy) = 0;
  virtual void ReportInstallStartCardExposure(bool begin, bool legacy) = 0;
  virtual void ReportCustomInstallCardExposure(bool begin) = 0;
  virtual void ReportInstallingCardExposure(bool begin) = 0;
  virtual void ReportInstallCompleteCardExposure(bool begin, bool legacy) = 0;
  virtual void ReportSdkInstallStartCardExposure(bool legacy) = 0;
  virtual void ReportSdkInstallingCardExposure() = 0;
  // End of exposure of every element of the page card `card_id`.
  virtual void ReportCardExposureEnd(std::string_view card_id, bool legacy) = 0;
  virtual void ReportDialogExposure(bool begin, std::string_view card_id, std::string_view source_card_id) = 0;
  virtual void ReportDialogClick(std::string_view card_id, std::string_view source_card_id,
                                 std::string_view element_id, base::EventParams& params) = 0;
};

// Installs `reports` for every later call; null goes back to doing nothing.
void SetPageReports(std::shared_ptr<PageReports> reports);

// The installed implementation, or one that does nothing. The caller keeps
// the returned pointer while it calls it, so a concurrent Set is harmless.
[[nodiscard]] std::shared_ptr<PageReports> GetPageReports();

}  // namespace wrapper
