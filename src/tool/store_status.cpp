/*
 * Builds the installer's install-state records, saves their lasting form to the install-states
 * table and sends them over IPC. ReportInstallStateToStore fills a record and passes it to
 * SendAppInstallState, which saves first and then sends. The save works on a copy: it corrects the
 * percent for final statuses and maps the status through kSaveRules before replacing the row. The
 * tables are const and the functions keep no state.
 */
#include "tool/store_status.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/install_state/install_state_table.h"
#include "common/pure_c++/sqlite/core/sqlite_database.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"

namespace tool {
namespace {

constexpr char kFinalPercent[] = "1.0";
constexpr std::int32_t kNotifySourceInstaller = 2;

// What the table keeps of each status; statuses not listed are not saved.
enum class SaveAs { kUnchangedInstalled, kUnchanged, kInstalled, kPaused };
// A status absent from this table, such as an unknown one, makes NormalizeStatusForSave return
// empty, and nothing is written.
const std::unordered_map<std::string_view, SaveAs> kSaveRules = {
    {"Installed", SaveAs::kUnchangedInstalled},
    {"paused", SaveAs::kUnchanged},
    {"NeedUpdate", SaveAs::kInstalled},
    {"NoNeedUpdate", SaveAs::kInstalled},
    {"BeginLaunch", SaveAs::kInstalled},
    {"CompleteLaunch", SaveAs::kInstalled},
    {"LaunchError", SaveAs::kInstalled},
    {"BeginInstall", SaveAs::kPaused},
    {"Installing", SaveAs::kPaused},
    {"InstallError", SaveAs::kPaused},
    {"BeginUninstall", SaveAs::kPaused},
    {"UnInstalling", SaveAs::kPaused},
    {"UnInstallError", SaveAs::kPaused},
    {"active", SaveAs::kPaused},
    {"error", SaveAs::kPaused},
    {"complete", SaveAs::kPaused},
};

// Statuses that come after a finished download: their percent is whole.
const std::unordered_map<std::string_view, bool> kFinalPercentStatuses = {
    {"complete", true},       {"BeginInstall", true}, {"Installing", true},     {"Installed", true},
    {"InstallError", true},   {"BeginLaunch", true},  {"CompleteLaunch", true}, {"LaunchError", true},
};

std::uint64_t NowUtcMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string PercentText(float percent) {
  // Zero gives empty text; any other value prints with six decimals, e.g. 0.25f gives "0.250000".
  if (percent == 0) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(percent));
  return text;
}

}  // namespace

void ReportInstallStateToStore(const StoreStatusSource& source, const std::string& status, float percent,
                               const std::string& completed_length, const std::string& total_length,
                               const std::string& download_speed, std::optional<std::int32_t> error_code) {
  InstallerAppInstallState state;
  state.pkgname =
      source.download_only ? fmt::format("com.rizureve.install.{}", source.sdk_product) : source.app_id;
  state.status = status;
  state.percent = PercentText(percent);
  state.completedLength = completed_length;
  state.totalLength = total_length;
  state.downloadSpeed = download_speed;
  state.engineProgress = true;
  state.installing_market = true;
  state.notify_source = kNotifySourceInstaller;
  state.recommend_id = source.recommend_id;
  state.source = source.sdk_product;
  state.listening_source = std::vector<std::string>{source.sdk_product};
  state.engine_type = source.engine_type;
  if (error_code) state.code = *error_code;
  SendAppInstallState(state);
}

void SendAppInstallState(const InstallerAppInstallState& state) {
  SaveAppInstallState(state);
  // One packet is shared by both sends, and it carries the original percent because the save
  // worked on a copy.
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kAppStoreSide, ipc::kMsgStoreAppInstallState,
                                                 nlohmann::json(state), false);
  (void)IpcSend(packet, true);
  (void)IpcSend(packet, false);
}

void SaveAppInstallState(const InstallerAppInstallState& state) {
  // Working on a copy lets the caller's record, which is sent afterwards, keep its own percent and
  // status.
  InstallerAppInstallState fixed = state;
  FixPercentForFinalStatus(fixed);
  const auto saved = NormalizeStatusForSave(fixed);
  if (!saved) return;
  SqliteDatabase database;
  // A new connection is opened for each save, with the table's creation SQL passed along.
  database.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
  (void)ReplaceInstallState(database, *saved);
}

void FixPercentForFinalStatus(InstallerAppInstallState& state) {
  if (kFinalPercentStatuses.contains(state.status)) state.percent = kFinalPercent;
}

std::optional<InstallerAppInstallState> NormalizeStatusForSave(const InstallerAppInstallState& state) {
  const auto rule = kSaveRules.find(state.status);
  if (rule == kSaveRules.end()) return std::nullopt;
  InstallerAppInstallState saved = state;
  // For example, "NeedUpdate" is saved as "Installed" stamped with the current time, "Installing"
  // as "paused", "paused" unchanged, and "Installed" keeps its status but gets a new stamp.
  switch (rule->second) {
    case SaveAs::kUnchangedInstalled:
      saved.install_utc_ms = NowUtcMs();
      break;
    case SaveAs::kUnchanged:
      break;
    case SaveAs::kInstalled:
      saved.status = "Installed";
      saved.install_utc_ms = NowUtcMs();
      break;
    case SaveAs::kPaused:
      saved.status = "paused";
      break;
  }
  return saved;
}

}  // namespace tool
