#include "base/report_catalogue.h"

#include <mutex>
#include <utility>

namespace base {
namespace {

// The catalogue's events with their own keys only, for processes that run
// without the reporting layer.
class StandInCatalogue final : public ReportCatalogue {
 public:
  void ReportDiskConfirm(EventParams& params) const override { ReportEvent("installer_disk_confirm", params); }
  void ReportDownloadStart() const override { ReportEvent("installer_download_start", {}); }
  void ReportInstallStart() const override { ReportEvent("installer_install_start", {}); }
  void ReportLaunchStore(bool result, const std::string& protocol) const override {
    ReportEvent("installer_launch_store", LaunchStoreParams(result, protocol));
  }
  void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) const override {
    ReportEvent("installer_component_download_start", ComponentDownloadStartParams(name, type, size));
  }
  void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size,
                                  std::int32_t result, std::int32_t error_code, const std::string& error_message,
                                  std::int32_t cost_ms) const override {
    ReportEvent("installer_component_download_end",
                ComponentDownloadEndParams(name, type, size, result, error_code, error_message, cost_ms));
  }
  void ReportComponentInstallStart(const std::string& name, std::int32_t type) const override {
    ReportEvent("installer_component_install_start", ComponentInstallStartParams(name, type));
  }
  void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                                 std::int32_t error_code, const std::string& error_message,
                                 std::int32_t cost_ms) const override {
    ReportEvent("installer_component_install_end",
                ComponentInstallEndParams(name, type, result, error_code, error_message, cost_ms));
  }
  void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms,
                            std::int32_t error_code) const override {
    ReportEvent("installer_stage", InstallerStageParams(state, begin, type, duration_ms, error_code));
  }
  void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                           const std::string& package_name, const std::string& drive_storage) const override {
    ReportEvent("install_to_disk_event",
                InstallToDiskParams(drive_letter, is_ssd, space_sufficient, recommended, package_name, drive_storage));
  }
  void ReportUpdateEnd(std::int32_t result) const override { ReportEvent("installer_update_end", UpdateEndParams(result)); }
  void ReportUpdateException(std::int32_t type) const override {
    ReportEvent("installer_update_exception", UpdateExceptionParams(type));
  }
  void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms,
                              const std::string& error_message) const override {
    ReportEvent("installer_download_complete", StageCompletionParams(error_code, duration_ms, error_message));
  }
  void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms,
                             const std::string& error_message) const override {
    ReportEvent("installer_install_complete", StageCompletionParams(error_code, duration_ms, error_message));
  }
  void ReportError(const ErrorReportInfo& info) const override { ReportEvent("ry_error", ErrorReportParams(info)); }
};

struct InstalledCatalogue {
  std::mutex mutex;
  std::shared_ptr<const ReportCatalogue> catalogue;
};

InstalledCatalogue& Installed() {
  static auto* const installed = new InstalledCatalogue();  // late threads may still report
  return *installed;
}

}  // namespace

void SetReportCatalogue(std::shared_ptr<const ReportCatalogue> catalogue) {
  InstalledCatalogue& installed = Installed();
  std::lock_guard lock(installed.mutex);
  installed.catalogue = std::move(catalogue);
}

std::shared_ptr<const ReportCatalogue> Catalogue() {
  static const auto* const stand_in = new std::shared_ptr<const ReportCatalogue>(std::make_shared<StandInCatalogue>());
  InstalledCatalogue& installed = Installed();
  std::lock_guard lock(installed.mutex);
  return installed.catalogue ? installed.catalogue : *stand_in;
}

}  // namespace base
