#pragma once
// Client types: the number that names a kind of process taking part in the
// messaging layer. The text name of a type is the name of the channel on
// which processes of that type receive, and part of the name of the mutex
// that announces that such a process has joined. Names and numbers are
// shared with the product's other processes and must not change.
#include <cstdint>
#include <string>

namespace ipc {

// Any 32-bit value is a valid ClientType; the ones below are those the
// table names (plus the three that have no channel name).
enum class ClientType : int32_t {
  kUnknown = 0,
  kAppStore = 10001,
  kEmulator = 10002,
  kPelrinService = 10003,
  kPelrinUpdate = 10004,
  kPelrinUninstall = 10005,
  kPelrinAssistant = 10006,
  kReserved10007 = 10007,
  kPelrinInstaller = 10008,
  kPelrinLauncher = 10009,
  kVirtualFileSystem = 10010,
  kPelrinInstallerDownloader = 10011,
  kDrellCrashNotifyHelper = 10013,
  kDrellHeadless = 10014,
  kZUrOriroreru = 10015,
  kGameService = 10016,
  kKivoralVm = 10017,
  kPelrinSetup = 10019,
  kDAdUzorodo = 10020,
  kDAdUzorodoMcp = 10021,
  kLocalModelService = 10022,
  kKivoralMcp = 10023,
  kAppStoreSide = 20001,  // has no channel name, so nothing can reach it
  kVavidAssistant = 20002,
  kQivpcgameSdk = 30001,
  kTrudAppstore = 40001,
  kUlkSdk = 50001,
  kFenwySdk = 60001,
  kZorada = 70001,
  kVarevaRodAdadide = 80001,
  kZoraRivozodOdizez = 85001,
};

inline constexpr const char* kUnknownClientName = "UNKNOWN";

}  // namespace ipc

// The channel name of a type; "UNKNOWN" for a type that has none. The table
// is built once per process and only read afterwards; any thread.
std::string ClientTypeName(ipc::ClientType type);

// Tests only: the channel name of the app-store side (client type 20001),
// which has none in the product, so a test peer can receive what is sent
// there; empty: none again. Any thread.
void SetAppStoreSideChannelForTesting(std::string name);

// "Global\kivoral_ipc_inited_<name>" in the global scope,
// "kivoral_ipc_inited_<name>" in the local one.
std::string IpcInitedMutexName(ipc::ClientType type, bool global);

// Whether some process of `type` has joined the layer in that scope (its
// inited mutex can be opened). A mutex that exists but cannot be opened
// reads as absent.
bool IsIpcClientInited(ipc::ClientType type, bool global);
