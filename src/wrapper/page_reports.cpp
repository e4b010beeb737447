/*
 * Keeps one process-wide hook slot that holds a factory returning the installed PageReports.
 * SetPageReports fills the slot, or clears it when given null. GetPageReports calls the factory
 * when one is set; otherwise it hands out a shared implementation whose calls do nothing.
 */
#include "wrapper/page_reports.h"

#include <utility>

#include "base/hook_slot.h"

namespace wrapper {
namespace {

// Every override has an empty body, so nothing is reported and the caller's maps come back
// unchanged.
class SilentPageReports final : public PageReports {
 public:
  void ReportExposure(bool, std::string_view, std::string_view, base::EventParams&) override {}
  void ReportExposureWithLegacy(bool, std::string_view, std::string_view, bool, base::EventParams&) override {}
  void ReportClick(std::string_view, std::string_view, base::EventParams&) override {}
  void ReportClickWithLegacy(std::string_view, std::string_view, bool, base::EventParams&) override {}
  void ReportPageIn(std::string_view) override {}
  void ReportWindowButtonsExposure(bool, std::string_view, bool) override {}
  void ReportInstallStartCardExposure(bool, bool) override {}
  void ReportCustomInstallCardExposure(bool) override {}
  void ReportInstallingCardExposure(bool) override {}
  void ReportInstallCompleteCardExposure(bool, bool) override {}
  void ReportSdkInstallStartCardExposure(bool) override {}
  void ReportSdkInstallingCardExposure() override {}
  void ReportCardExposureEnd(std::string_view, bool) override {}
  void ReportDialogExposure(bool, std::string_view, std::string_view) override {}
  void ReportDialogClick(std::string_view, std::string_view, std::string_view, base::EventParams&) override {}
};

// A function-local static is built on first use, so the slot exists whatever order other files'
// statics start in.
base::HookSlot<std::shared_ptr<PageReports>()>& Slot() {
  static base::HookSlot<std::shared_ptr<PageReports>()> slot;
  return slot;
}

}  // namespace

void SetPageReports(std::shared_ptr<PageReports> reports) {
  if (!reports) {
    Slot().Set(nullptr);
    return;
  }
  // The lambda owns one reference, and each call returns a copy of it. The implementation
  // therefore lives while the slot or any caller still holds it.
  Slot().Set([reports = std::move(reports)] { return reports; });
}

std::shared_ptr<PageReports> GetPageReports() {
  if (auto installed = Slot().Get()) return (*installed)();
  // One silent instance serves the whole process. It is made on the first call that finds nothing
  // installed, and C++ makes that static's start-up thread-safe.
  static const auto silent = std::make_shared<SilentPageReports>();
  return silent;
}

}  // namespace wrapper
