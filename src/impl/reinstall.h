#pragma once
// The reinstall task: the product is installed but its app store is not
// complete, so nothing is downloaded; the installation is switched back to
// its normal mode. The app store's UI library is restored from its backup,
// the shortcuts, the ".apk" association, the shell context menus, the
// uninstall entry and the URL protocol are written again, and the running
// product is told to show itself (message 10011) before the assistant is
// asked query 70001.
//
// Threads: Main runs on the task thread; Cancel, Pause and Resume do
// nothing, so any thread may call them. Only a failed restore of the
// library fails the task (107); every other step's failure is ignored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "impl/install_impl.h"
#include "platform/wide.h"

namespace impl {

// Waits this task's steps fix, in milliseconds.
inline constexpr std::uint32_t kContextMenuProgramWaitMs = 5000;
inline constexpr std::uint64_t kZUrOriroreruQueryTimeoutMs = 2000;

// Test-only: the timeout of query 70001 for later calls (0 keeps it).
void SetReinstallTimingForTesting(std::uint64_t query_timeout_ms);

struct SwitchOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

// From the install source of g_global_config (its defaults when there is
// none): links when the source's values are 1, the main window for pull-up
// type 1, the tray unless it is 3.
[[nodiscard]] SwitchOptions ReadSwitchOptions();

// The data of message 10011: "show_tray" and "show_main_window", each only
// when set.
[[nodiscard]] nlohmann::json MakeWindowShowMessage(const SwitchOptions& options);

// Runs the product's context-menu registration programs through the launch
// layer (Windows 11: VAVidContextMenuApp.exe /i; Windows 10 and later:
// regsvr32 of context_menu_ext.dll), each waited for up to 5000 ms, and
// registers KivoralAiAssistantContextMenu.dll when it exists. True when every
// program that ran started and exited with 0; a missing program is a failed
// start.
bool RegisterContextMenus();

// The repair steps in order; false only when the library was not restored
// (then nothing else was done).
bool SwitchToNormalMode(const WString& main_version, SwitchOptions options);

class Reinstall : public InstallImpl {
 public:
  Reinstall(std::weak_ptr<IInstallNotify> notify, TaskSettings settings);

  // States 1 and 5, the repair, then 7 and 8 with 0, or 100 with 107 (also
  // stored as the process exit code).
  std::int32_t Main() override;
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
};

}  // namespace impl
