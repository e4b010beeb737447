#pragma once
// The product's installation layout: registry key paths of the product and
// its components, the installation folder and the per-component folders
// below it, the data path, the per-user app-data folder, the temporary
// folders, the kind tables, and the product's registry values and flags.
//
// One instance per process (Instance), constructed on first use and alive
// until exit. Init fixes the key paths, the install path and the app-data
// folder once, at start-up, before other threads use the object; after it
// those are only read. Two members change later and are guarded: the install
// path (SetInstallPath) and the box version, filled once on its first
// request. Everything else is composed, or read from the registry, on every
// call. Before Init, key paths and folders are empty (the temporary folders
// excepted).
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
  // The app-data folder joined with sub-folder `index` (0 to 16), normalised;
  // index 1 is the folder itself with a trailing backslash.
  WString GetAppDataDir(std::int32_t index, bool ensure) const;
  // <temp>\Velmora
  WString GetMakerTempDir(bool ensure) const;
  // <temp>\Velmora\Pelrin joined with sub-folder `index` (0 to 9); always
  // created.
  WString GetTempDir(std::int32_t index) const;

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
