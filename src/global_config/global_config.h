#pragma once
// The installer's one configuration object: install-source parameters,
// command-line values, directories and candidate disks, the choices the
// window and the engine store while they run, the device-condition verdict
// of start-up and the exit code.
//
// Exactly one instance exists, built during static initialisation (the
// command line is parsed then) and reached through g_global_config, which is
// set right after construction and never changes; it lives until exit.
// Init fills it once on the main thread during start-up.
//
// Threading: plain fields are written by start-up before other threads run,
// or by the window on the main thread. Fields that worker threads write are
// safe to read while written: exit_code, start_time and required_disk_space
// are atomic; current_component, disk_list, chosen_disk_root, app_info_json
// and the three directories are Guarded;
// source.enable_ai_starter is written and read under ai_starter_mutex
// (EnableAiStarter / SetEnableAiStarter / SourceSnapshot); exp_id under
// config_mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/install_layout.h"
#include "global_config/cmdline_parser.h"
#include "global_config/guarded.h"
#include "global_config/install_source.h"
#include "global_config/startup_lookups.h"
#include "global_config/startup_records.h"
#include "platform/wide.h"

// What an installer run does; any other value makes the engine only report
// completion.
enum InstallAction : int32_t {
  DownloadAndInstall = 0,
  DownloadOnly = 1,
  InstallOnly = 2,
};

// Bits of GlobalConfig::ctrl_flags.
inline constexpr uint32_t kCtrlCheckEnvironment = 1u << 0;
inline constexpr uint32_t kCtrlInstallProductEngine = 1u << 1;
inline constexpr uint32_t kCtrlShowAppInstallProgress = 1u << 2;
inline constexpr uint32_t kCtrlUninstallOnFailure = 1u << 3;

// 20 GiB: what an install needs on a drive until the app detail says more.
inline constexpr uint64_t kDefaultRequiredDiskBytes = 21474836480ull;

// A flag that one thread sets after writing what it vouches for, and other
// threads read before they read that: the write releases, the read
// acquires. Copies take the value as it is.
class PublishedFlag {
 public:
  PublishedFlag(bool value = false) : value_(value) {}  // NOLINT: a bool stands in for it
  PublishedFlag(const PublishedFlag& other) : value_(other.value_.load(std::memory_order_acquire)) {}
  PublishedFlag& operator=(const PublishedFlag& other) {
    value_.store(other.value_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  PublishedFlag& operator=(bool value) {
    value_.store(value, std::memory_order_release);
    return *this;
  }
  operator bool() const { return value_.load(std::memory_order_acquire); }  // NOLINT

 private:
  std::atomic<bool> value_;
};

// One carousel image: the download thread writes local_path, then sets
// ready once the file is complete; the window reads ready first.
struct CarouselImage {
  PublishedFlag ready = false;
  std::string url;
  WString local_path;
};

class GlobalConfig {
 public:
  // Registers the options and parses the process command line.
  GlobalConfig();
  // Registers the options and parses `args` (args[0] is the program).
  explicit GlobalConfig(const std::vector<WString>& args);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // The start-up pipeline: install source, command line, directories,
  // recommendation id, and on a machine without the product's base
  // component the channel id and install source in the registry. Keeps
  // `lookups` for the pieces below (see SetStartupLookups).
  void Init(StartupLookups lookups);

  // The lookups the pieces use. Init sets them; a test that runs a piece on
  // its own sets them first. Start-up thread only.
  void SetStartupLookups(StartupLookups lookups);

  // Pieces of Init (see the .cpp files named after them).
  bool InitInstallConfig();
  void ReadInstallConfig();
  void ExtractRid();
  void InitDefaultDirectory();
  // LoadAppInfo, then RefreshDiskInfoList. Blocks for the request while the
  // app information is missing: start-up's thread, never the window's.
  void UpdateDiskInfoList();
  // While app_info_json is empty: asks the app_info lookup for the app
  // information of the source's app id (one request, bounded by the lookup)
  // and sets app_info_json and required_disk_space from the answer. True
  // when the information is there (now or from before). Blocks on the
  // network: any thread but the window's.
  bool LoadAppInfo();
  // Rebuilds and sorts disk_list for required_disk_space as it stands; asks
  // no network. Any thread.
  void RefreshDiskInfoList();
  std::pair<WChar, WChar> GetSuitableDisk();

  // enable_ai_starter of source under ai_starter_mutex, and a copy of the
  // whole source taken under it.
  uint32_t EnableAiStarter() const;
  void SetEnableAiStarter(uint32_t value);
  InstallSource SourceSnapshot() const;

  // The configuration as one JSON object (for the log and for tests).
  nlohmann::json ToJson() const;

  InstallSource source;
  uint32_t ctrl_flags = 0;
  int32_t auto_continue_count = 0;
  int32_t from = 0;
  cmdline::parser cmdline;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  uint64_t parent_installer_window = 0;
  std::optional<int32_t> window_top;
  std::optional<int32_t> window_left;
  std::atomic<int32_t> exit_code{0};
  Guarded<std::string> current_component;
  // The install, data and download folders, set together: by start-up,
  // then by the window from the folder the user chose.
  Guarded<base::InstallLayout> install_layout;
  Guarded<std::vector<DiskInfo>> disk_list;
  Guarded<WString> chosen_disk_root;
  std::atomic<uint64_t> required_disk_space{kDefaultRequiredDiskBytes};
  WString cmd_install_directory;
  WString cmd_download_directory;
  bool install_path_given = false;
  bool terms_accepted = false;
  std::vector<CarouselImage> carousel;
  bool desktop_link_user_set = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = DownloadAndInstall;
  int32_t install_by_sdk = 0;
  bool launched_by_protocol = false;
  std::string exp_id;  // guarded by config_mutex
  std::string install_source_json;
  std::string from_source;
  std::string rid;
  int32_t disk_strategy = -1;
  // Written by the task thread when the task starts, read by any thread.
  std::atomic<std::chrono::steady_clock::time_point> start_time{};
  std::string window_config;
  mutable std::mutex config_mutex;
  mutable std::mutex ai_starter_mutex;
  Guarded<std::string> app_info_json;
  std::shared_future<AiStarterStatusResult> ai_starter_status;
  std::optional<int32_t> device_condition_override;

 private:
  void RegisterOptions();

  StartupLookups lookups_;
};

extern GlobalConfig* g_global_config;

// Applies the command-line options to `config` (after the install source).
void ParseCmd(GlobalConfig& config);
// Sets "channel_id" of the JSON text to `channel_id`; an empty or broken
// text stays as it is.
void SyncChannelIdToJson(uint64_t channel_id, std::string& json_text);

// The source id a program file's stem carries.
WString ExtractSourceId(WStringView stem);
// Merges object `patch` into `target` key by key, recursing into objects
// that both hold; throws nlohmann::json errors, keeping what was merged.
void MergeJson(nlohmann::json& target, const nlohmann::json& patch);

// Directories and disks.
uint64_t GetRequiredDiskSpace(const std::string& app_info_json);
bool CompareDiskInfo(const DiskInfo& a, const DiskInfo& b);
WString NormalizeDirectory(WStringView directory);
bool IsUsableDirectory(WStringView path);
WString ChooseDirectory(WStringView directory, const WString& fallback);
std::string FormatDiskInfo(const DiskInfo& info);
std::string FormatDiskInfoList(const std::vector<DiskInfo>& list);

// Queries of the configuration and of the installed product.
int32_t GetDeviceCondition();
bool IsBaseComponentInstalled();
bool IsProductInstalled();
bool IsAppStoreFullyInstalled();
bool IsReinstall();
bool IsInstallMode2();
bool ShouldInstallApp();
std::string GetExpId();
std::string GetInstallerVersionCached();
WString GetStoreUiDllPath();
