#pragma once
// The catalogue the tests of the layers below the reporting layer see: each
// catalogue event goes to base::ReportEvent with its own keys
// (base/flow_event_params.h) and without the installer parameters, so those
// tests read it with base::RecentEvents or an event sink of their own.
// test_main installs it in every test binary before the first test; a test
// that installs the reporting layer's catalogue replaces it.
//
// Stateless; any thread.
#include "base/report_catalogue.h"

namespace test_support {

class EventSinkCatalogue final : public base::ReportCatalogue {
 public:
  void ReportDiskConfirm(base::EventParams& params) const override;
  void ReportDownloadStart() const override;
  void ReportInstallStart() const override;
  void ReportLaunchStore(bool result, const std::string& protocol) const override;
  void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) const override;
  void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size,
                                  std::int32_t result, std::int32_t error_code, const std::string& error_message,
                                  std::int32_t cost_ms) const override;
  void ReportComponentInstallStart(const std::string& name, std::int32_t type) const override;
  void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                                 std::int32_t error_code, const std::string& error_message,
                                 std::int32_t cost_ms) const override;
  void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms,
                            std::int32_t error_code) const override;
  void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                           const std::string& package_name, const std::string& drive_storage) const override;
  void ReportUpdateEnd(std::int32_t result) const override;
  void ReportUpdateException(std::int32_t type) const override;
  void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms,
                              const std::string& error_message) const override;
  void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms,
                             const std::string& error_message) const override;
  void ReportError(const base::ErrorReportInfo& info) const override;
};

// Installs an EventSinkCatalogue (test_main does it for every binary).
void InstallEventSinkCatalogue();

}  // namespace test_support
