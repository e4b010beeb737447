#pragma once
// The reporting layer's catalogue functions as the layers below it call
// them: the install-flow events and the error event, one operation per
// event, with the catalogue's own arguments. The reporting layer is the one
// place that builds these events (kivoral_report/install_flow_events.h,
// kivoral_report/error_report.h); start-up installs it here
// (kivoral_report::InstallReportCatalogue), so code below it never includes
// it and never builds a catalogue event itself.
//
// Until a catalogue is installed, Catalogue() is one that drops every
// event: the program installs the reporting layer's before any layer runs
// (WireLayers in main.cpp), and tests of the lower layers install their own
// (tests/support/event_sink_catalogue.h), so no second builder of these
// events lives beside the reporting layer's.
//
// Threading: every operation may run on any thread; SetReportCatalogue may
// run while others report (a caller keeps the catalogue it got alive).
// Nothing throws but std::bad_alloc.
#include <cstdint>
#include <memory>
#include <string>

#include "base/event_sink.h"
#include "base/flow_event_params.h"

namespace base {

class ReportCatalogue {
 public:
  virtual ~ReportCatalogue() = default;

  // "installer_disk_confirm" with the caller's keys; the reporting layer
  // leaves the installer parameters in `params`.
  virtual void ReportDiskConfirm(EventParams& params) const = 0;
  virtual void ReportDownloadStart() const = 0;
  virtual void ReportInstallStart() const = 0;
  virtual void ReportLaunchStore(bool result, const std::string& protocol) const = 0;
  virtual void ReportComponentDownloadStart(const std::string& name, std::int32_t type,
                                            std::uint64_t size) const = 0;
  virtual void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size,
                                          std::int32_t result, std::int32_t error_code,
                                          const std::string& error_message, std::int32_t cost_ms) const = 0;
  virtual void ReportComponentInstallStart(const std::string& name, std::int32_t type) const = 0;
  virtual void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                                         std::int32_t error_code, const std::string& error_message,
                                         std::int32_t cost_ms) const = 0;
  virtual void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms,
                                    std::int32_t error_code) const = 0;
  virtual void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient,
                                   bool recommended, const std::string& package_name,
                                   const std::string& drive_storage) const = 0;
  virtual void ReportUpdateEnd(std::int32_t result) const = 0;
  virtual void ReportUpdateException(std::int32_t type) const = 0;
  virtual void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms,
                                      const std::string& error_message) const = 0;
  virtual void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms,
                                     const std::string& error_message) const = 0;
  // "ry_error".
  virtual void ReportError(const ErrorReportInfo& info) const = 0;
};

// Installs `catalogue` for every later report; null goes back to dropping
// them.
void SetReportCatalogue(std::shared_ptr<const ReportCatalogue> catalogue);

// The installed catalogue, or the one that drops every event.
[[nodiscard]] std::shared_ptr<const ReportCatalogue> Catalogue();

}  // namespace base
