/*
 * Connects the base layer's reporting to this reporter. ReportLowerLayerEvent is the sink for
 * events raised below: the three bare events go straight to the Reporter singleton, while every
 * other one is copied, gets the environment-check keys when it is "ry_error", and is sent with the
 * installer parameters. The Catalogue answers the base layer's typed report calls by forwarding
 * each to the free function of the same name. InstallEventSink and InstallReportCatalogue register
 * the two with the base layer.
 */
#include "kivoral_report/event_sink_bridge.h"

#include <memory>
#include <string_view>

#include "base/event_sink.h"
#include "base/report_catalogue.h"
#include "kivoral_report/error_report.h"
#include "kivoral_report/install_flow_events.h"
#include "kivoral_report/installer_params.h"

namespace kivoral_report {
namespace {

// Events that reach the reporter without the installer parameters.
constexpr std::string_view kBareEvents[] = {"env_status", "installer_crash", "auto_continue_install"};

// An exact, case-sensitive match against the three names.
bool IsBare(const std::string& event) {
  for (std::string_view bare : kBareEvents) {
    if (event == bare) return true;
  }
  return false;
}

// Each operation is the catalogue function of the same name.
class Catalogue final : public base::ReportCatalogue {
 public:
  void ReportDiskConfirm(ReportParams& params) const override { kivoral_report::ReportDiskConfirm(params); }
  void ReportDownloadStart() const override { kivoral_report::ReportDownloadStart(); }
  void ReportInstallStart() const override { kivoral_report::ReportInstallStart(); }
  void ReportLaunchStore(bool result, const std::string& protocol) const override {
    kivoral_report::ReportLaunchStore(result, protocol);
  }
  void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) const override {
    kivoral_report::ReportComponentDownloadStart(name, type, size);
  }
  void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size,
                                  std::int32_t result, std::int32_t error_code, const std::string& error_message,
                                  std::int32_t cost_ms) const override {
    kivoral_report::ReportComponentDownloadEnd(name, type, size, result, error_code, error_message, cost_ms);
  }
  void ReportComponentInstallStart(const std::string& name, std::int32_t type) const override {
    kivoral_report::ReportComponentInstallStart(name, type);
  }
  void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                                 std::int32_t error_code, const std::string& error_message,
                                 std::int32_t cost_ms) const override {
    kivoral_report::ReportComponentInstallEnd(name, type, result, error_code, error_message, cost_ms);
  }
  void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms,
                            std::int32_t error_code) const override {
    kivoral_report::ReportInstallerStage(state, begin, type, duration_ms, error_code);
  }
  void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                           const std::string& package_name, const std::string& drive_storage) const override {
    kivoral_report::ReportInstallToDisk(drive_letter, is_ssd, space_sufficient, recommended, package_name,
                                        drive_storage);
  }
  void ReportUpdateEnd(std::int32_t result) const override { kivoral_report::ReportUpdateEnd(result); }
  void ReportUpdateException(std::int32_t type) const override { kivoral_report::ReportUpdateException(type); }
  void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms,
                              const std::string& error_message) const override {
    kivoral_report::ReportDownloadComplete(error_code, duration_ms, error_message);
  }
  void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms,
                             const std::string& error_message) const override {
    kivoral_report::ReportInstallComplete(error_code, duration_ms, error_message);
  }
  // Same path as a "ry_error" sent through the sink: ReportError also adds the environment-check
  // keys and the installer parameters.
  void ReportError(const ErrorReportInfo& info) const override { kivoral_report::ReportError(info); }
};

}  // namespace

void ReportLowerLayerEvent(const std::string& event, const ReportParams& params) {
  if (IsBare(event)) {
    // Bare events skip both the environment-check keys and the installer parameters.
    Reporter::GetInstance().Report(event, params);
    return;
  }
  // The caller's parameters stay untouched: additions go to the copy.
  ReportParams copy = params;
  // Only a code 109 with a non-empty message gains keys; other ry_error reports pass through as
  // they are.
  if (event == "ry_error") AddEnvCheckKeys(copy);
  ReportWithInstallerParams(event, copy);
}

// The sink is a plain function, so it holds no state to keep alive.
void InstallEventSink() { base::SetEventSink(ReportLowerLayerEvent); }

// Catalogue holds no state, so one instance serves every caller.
void InstallReportCatalogue() { base::SetReportCatalogue(std::make_shared<Catalogue>()); }

}  // namespace kivoral_report
