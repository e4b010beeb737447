#pragma once
// The product's installation layout: registry key paths of the product and
// its components, the installation folder and the per-component folders
// below it, the data path, the per-user app-data folder, the temporary
// folders, the kind tables, and the product's registry values and flags.
//
// One instance per process (Instance), constructed on first use and never
// destroyed (threads may read it while the process exits). Init fixes the key paths, the install path and the app-data
// folder once, at start-up, before other threads use the object; after it
// those are only read. Two members change later and are guarded: the install
// path (SetInstallPath) and the box version, filled once on its first
// request. Everything else is composed, or read from the registry, on every
// call. Before Init, key paths and folders are empty (the temporary folders
// excepted).
//
// The install path is a mirror of HKLM `InstallPath`: the product's folders
// below it (GetComponentDir, GetComponentPath) are asked for by every part
// of the process, the uninstall entry, the links, the launch and the
// diagnosis included, also in runs that choose no install layout, and the
// install layout of the configuration lies above this library. Init reads
// it from the registry; the install's pre-install registry step
// (impl::InstallImpl::SetPreRegistry) sets it from the layout the install
// is handed; nothing else in the product writes it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/component_kind.h"
#include "platform/wide.h"

// The file names that must exist in a kind's versioned folder for it to count
// as installed; empty for kinds without files.
std::vector<WString> ComponentFiles(ComponentType kind);

// The Zorada suffix of a program folder: 32 upper-case hex digits of the MD5
// of the UTF-16LE text of its lower-cased (A-Z only), normalised installation
// root (GetInstallRootFromExeDir).
WString ComputeZoradaSuffix(WStringView program_folder);

// The sub-folders of the per-user app-data folder (GetAppDataDir).
enum class AppDataFolder : std::int32_t {
  kMakerFolder = 0,  // ".." : the maker's folder above it
  kItself = 1,       // "."  : the folder itself, with a trailing backslash
  kApps = 2,
  kConfig = 3,
  kDb = 4,
  kOfflinePage = 5,
  kWebEngineCache = 6,
  kRovix = 7,
  kResources = 8,
  kContextMenu = 9,
  kCef = 10,
  kVm = 11,
  kAmsCache = 12,
  kPelrinOfflinePage = 13,
  kAiInvoice = 14,
  kReqCache = 15,
  kPelrinData = 16,
};

// The sub-folders of the product's temporary folder (GetTempDir).
enum class TempFolder : std::int32_t {
  kProduct = 0,  // the product's temporary folder itself
  kTips = 1,
  kInstallResources = 2,
  kModeMaps = 3,
  kCache = 4,
  kBootAnimation = 5,
  kCaton = 6,
  kCrash = 7,
  kVm = 8,
  kThumbnail = 9,
};

class MultiInst {
 public:
  static MultiInst& Instance();

  // One-time set-up with the product name ("Pelrin"); later calls do nothing,
  // whatever name they pass.
  void Init(WStringView product_name);

  // Names of the kind table; empty for a kind without one.
  static WString AppName(ComponentType kind);
  static WString DirName(ComponentType kind);

  // Key paths relative to a hive. Kind 0: the base key; kind 2: the engine
  // box key; other kinds: base key + "\" + AppName.
  WString GetKeyPath(ComponentType kind) const;
  WString GetEnvKeyPath() const;
  WString GetSettingsKeyPath() const;

  // `ensure` creates the folder (and its missing parents) when the result is
  // not empty; the outcome of that is ignored.
  WString GetInstallPath(bool ensure) const;
  // Normalises and keeps `path`, and writes it to HKLM `InstallPath`; the
  // result is the write's (the kept path changes either way).
  bool SetInstallPath(WStringView path);
  // HKLM `PelrinData`, default "C:\PelrinData", normalised; read every call.
  WString GetDataPath(bool ensure) const;
  bool SetDataPath(WStringView path);
  WString GetAppDir() const;
  WString GetComponentDir(ComponentType kind, bool ensure) const;
  WString GetComponentPath(ComponentType kind, bool ensure) const;
  // The app-data folder joined with `folder`, normalised; kItself gives the
  // folder itself with a trailing backslash.
  WString GetAppDataDir(AppDataFolder folder, bool ensure) const;
  // <temp>\Velmora
  WString GetMakerTempDir(bool ensure) const;
  // <temp>\Velmora\Pelrin joined with `folder`; always created.
  WString GetTempDir(TempFolder folder) const;

  // Installation values and flags: each reads the registry afresh (the box
  // version excepted), in its own hive order, with its own default.
  WString GetMainVersion() const;
  // Writes the version to HKLM then HKCU and checks it reads back, up to
  // three times 500 ms apart; false for an empty version or "1.0.0.0".
  bool SetMainVersion(WStringView version) const;
  WString GetRegistryVersion(ComponentType kind) const;
  WString GetComponentVersion(ComponentType kind);
  bool IsComponentInstalled(ComponentType kind);
  std::int32_t GetChannelId() const;
  bool SetExperimentId(std::string_view experiment_id) const;
  std::int32_t GetClientType() const;
  bool SetClientType(std::int32_t client_type) const;
  bool IsApiDebugMode() const;
  bool IsVireloDebugEnabled() const;
  // Index 1 to 4: `VWiDioa`, `VPoDioa`, `VMoDioa`, `VOPoDioa`; empty for
  // others and for unset values.
  std::string GetEnvFlag(std::int32_t index) const;
  std::string GetEnvValue(WStringView name) const;
  std::uint64_t GetAppStoreLaunchTime() const;

  // Tests only: forgets what Init and the box version fixed, so the next
  // Init reads the environment afresh, as in a new process. No other thread
  // may use the object meanwhile.
  void ResetForTesting();

  MultiInst(const MultiInst&) = delete;
  MultiInst& operator=(const MultiInst&) = delete;

 private:
  MultiInst() = default;

  std::once_flag init_once_;
  WString base_key_;
  WString product_name_;
  WString engine_box_key_;
  WString app_data_folder_;

  mutable std::mutex install_path_mutex_;
  WString install_path_;  // guarded by install_path_mutex_

  std::once_flag box_version_once_;
  WString box_version_;  // written once under box_version_once_
};
