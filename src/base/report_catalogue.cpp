/*
 * Keeps the process-wide report catalogue behind one mutex and hands out shared pointers to it,
 * falling back to one shared catalogue whose operations all do nothing. SetReportCatalogue swaps
 * the pointer, and Catalogue copies it under the same lock. A caller therefore keeps the catalogue
 * it got alive even if another thread replaces it meanwhile.
 */
#include "base/report_catalogue.h"

#include <mutex>
#include <utility>

namespace base {
namespace {

// Where the events go before the reporting layer's catalogue is installed:
// nowhere (see the header).
class DroppingCatalogue final : public ReportCatalogue {
 public:
  // The body is empty, so every argument is ignored and `params` stays as the caller passed it.
  void ReportDiskConfirm(EventParams&) const override {}
  void ReportDownloadStart() const override {}
  void ReportInstallStart() const override {}
  void ReportLaunchStore(bool, const std::string&) const override {}
  void ReportComponentDownloadStart(const std::string&, std::int32_t, std::uint64_t) const override {}
  void ReportComponentDownloadEnd(const std::string&, std::int32_t, std::uint64_t, std::int32_t, std::int32_t,
                                  const std::string&, std::int32_t) const override {}
  void ReportComponentInstallStart(const std::string&, std::int32_t) const override {}
  void ReportComponentInstallEnd(const std::string&, std::int32_t, std::int32_t, std::int32_t, const std::string&,
                                 std::int32_t) const override {}
  void ReportInstallerStage(std::int32_t, bool, std::int32_t, std::int32_t, std::int32_t) const override {}
  void ReportInstallToDisk(const std::string&, bool, bool, bool, const std::string&,
                           const std::string&) const override {}
  void ReportUpdateEnd(std::int32_t) const override {}
  void ReportUpdateException(std::int32_t) const override {}
  void ReportDownloadComplete(std::int32_t, std::int64_t, const std::string&) const override {}
  void ReportInstallComplete(std::int32_t, std::int64_t, const std::string&) const override {}
  void ReportError(const ErrorReportInfo&) const override {}
};

struct InstalledCatalogue {
  std::mutex mutex;
  std::shared_ptr<const ReportCatalogue> catalogue;
};

InstalledCatalogue& Installed() {
  // It is never deleted, so the mutex outlives static destruction for threads that report during
  // exit.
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
  // Built on the first call and never freed; every fallback return shares this one object.
  static const auto* const dropping = new std::shared_ptr<const ReportCatalogue>(std::make_shared<DroppingCatalogue>());
  InstalledCatalogue& installed = Installed();
  std::lock_guard lock(installed.mutex);
  // The copy is taken under the lock, and the returned pointer is never null.
  return installed.catalogue ? installed.catalogue : *dropping;
}

}  // namespace base
