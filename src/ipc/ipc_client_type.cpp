/*
 * Maps client types to the channel names the layer uses, and builds the inited-mutex names from
 * them. A test hook can give the app-store side type a channel name. ClientTypeName checks that
 * test name first, then the fixed table. IpcInitedMutexName and IsIpcClientInited both go through
 * ClientTypeName, so a test name also changes which mutex is looked for.
 */
#include "ipc/ipc_client_type.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/kernel_object_names.h"
#include "platform/named_mutex.h"

namespace {

const std::map<int32_t, std::string>& NameTable() {
  // Built on first use as a function-local static, so its construction is thread-safe, and only
  // read afterwards; a number that is not a key falls back to kUnknownClientName.
  static const std::map<int32_t, std::string> table = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "PelrinService"},
      {10004, "PelrinUpdate"},
      {10005, "PelrinUninstall"},
      {10006, "PelrinAssistant"},
      {10007, "UNKNOWN"},
      {10008, "PelrinInstaller"},
      {10009, "PelrinLauncher"},
      {10010, "VirtualFileSystem"},
      {10011, "PelrinInstallerDownloader"},
      {10013, "DrellCrashNotifyHelper"},
      {10014, "DrellHeadless"},
      {10015, "zUrOriroreru"},
      {10016, "GameService"},
      {10017, "KivoralVm"},
      {10019, "PelrinSetup"},
      {10020, "dAdUzorodo"},
      {10021, "dAdUzorodoMcp"},
      {10022, "LocalModelService"},
      {10023, "KivoralMcp"},
      {20001, "UNKNOWN"},
      {20002, "VavidAssistant"},
      {30001, "QivpcgameSdk"},
      {40001, "TrudAppstore"},
      {50001, "UlkSdk"},
      {60001, "FenwySdk"},
      {70001, "Zorada"},
      {80001, "VarevaRodAdadide"},
      {85001, "ZoraRivozodOdizez"},
  };
  return table;
}

// The app-store side has no channel in the product; tests that must see what
// the installer sends it name one for it (SetAppStoreSideChannelForTesting).
std::mutex g_app_store_side_mutex;
std::string g_app_store_side_channel;

std::string AppStoreSideTestChannel() {
  std::lock_guard<std::mutex> lock(g_app_store_side_mutex);
  return g_app_store_side_channel;
}

}  // namespace

void SetAppStoreSideChannelForTesting(std::string name) {
  std::lock_guard<std::mutex> lock(g_app_store_side_mutex);
  g_app_store_side_channel = std::move(name);
}

std::string ClientTypeName(ipc::ClientType type) {
  if (type == ipc::ClientType::kAppStoreSide) {
    // Only kAppStoreSide looks at the test name; an empty one falls through to the table, where
    // 20001 reads as UNKNOWN.
    std::string test_channel = AppStoreSideTestChannel();
    if (!test_channel.empty()) return test_channel;
  }
  const auto& table = NameTable();
  auto it = table.find(static_cast<int32_t>(type));
  return it == table.end() ? std::string(ipc::kUnknownClientName) : it->second;
}

std::string IpcInitedMutexName(ipc::ClientType type, bool global) {
  const std::string name = base::object_names::kIpcInitedMutexPrefix + ClientTypeName(type);
  return global ? fmt::format("{}\\{}", base::object_names::kGlobalNamespace, name) : name;
}

bool IsIpcClientInited(ipc::ClientType type, bool global) {
  platform::WinError error{};
  platform::NamedMutexHandle h = platform::OpenNamedMutex(IpcInitedMutexName(type, global), &error);
  // Only whether the open succeeded counts; the handle closes when h leaves scope, and the error
  // code is not looked at.
  return static_cast<bool>(h);  // closed again at once
}
