#include <cstdio>
#include <cstring>
#include <ios>
#include <utility>

#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/device_id.h"
#include "base/env_info.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "boot/startup_lookups.h"
#include "common/zorpa_vexo/zorpa_vexo.h"
#include "global_config/global_config.h"
#include "impl/headless_install_host.h"
#include "impl/install.h"
#include "impl/task_settings.h"
#include "stop_signals.h"
#include "kivoral_report/event_sink_bridge.h"
#include "kivoral_report/init_report.h"
#include "kivoral_report/reporter.h"
#include "platform/env_root.h"
#include "report/virelo_client.h"
#include "sysinfo/env_info.h"
#include "tool/launch_pelrin.h"

namespace {

// The process could not stop being root for the user it runs for.
constexpr int kCannotDropRootExitCode = 1;

// Hands the services of the higher layers down to the layers that use them
// (see base/event_sink.h, base/device_id.h, base/env_info.h). First thing,
// before any other thread runs.
void WireLayers() {
  kivoral_report::InstallEventSink();
  base::SetDeviceIdProvider([] { return VireloClient::VireloDeviceId(); });
  base::SetIdentityLibraryIdProvider([] { return zorpa_vexo::ZorpaVexo::GetZorpaId(); });
  base::SetEnvInfoProvider(FillEnvInfo);
}

void PrintHelp() {
  std::printf(
      "pelrin_install %s - online installer of Pelrin\n"
      "usage: pelrin_install [--option value]...\n"
      "  --help       show this text\n"
      "  --version    print the installer's version\n",
      PELRIN_VERSION_TEXT);
}

// The install task with the headless host standing where the window will
// be, run on a task thread of its own as the window's wrapper will run it.
// The result is the exit code the task stored.
int RunInstallTask(pelrin_main::StopSignals& signals) {
  std::shared_ptr<impl::HeadlessInstallHost> host = impl::HeadlessInstallHost::Create(impl::ReadControlSettings());
  auto task = std::make_shared<impl::Install>(host, impl::ReadTaskSettings());
  host->AttachTask(task);
  signals.SetStopAction([task] { task->Cancel(); });
  std::thread task_thread([task] { (void)task->Main(); });
  task_thread.join();
  signals.SetStopAction({});
  // Where the window's completion step will run: a finished install hands
  // over to the product (it may store its own exit code).
  if (g_global_config->exit_code.load() == 0) (void)tool::HandOverAfterInstall();
  return g_global_config->exit_code.load();
}

int Run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", PELRIN_VERSION_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return 0;
    }
  }
  PrintHelp();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything touches the environment: root working in a user's
  // environment would follow that user's links into root's files.
  if (platform::GiveUpRootForInvokingUser() == platform::RootDrop::kFailed) {
    std::fprintf(stderr, "pelrin_install: cannot give up root for the invoking user\n");
    return kCannotDropRootExitCode;
  }
  pelrin_main::StopSignals signals;
  WireLayers();
  Logger::Instance().Start("pelrin_install", std::ios::app);
  LogFormat("pelrin_install {} started with {} arguments")(PELRIN_VERSION_TEXT, argc - 1);
  bool informational = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "--help") == 0) informational = true;
  }
  if (!informational && argc > 1) {
    MultiInst::Instance().Init(u"Pelrin");
    StartupLookups lookups = boot::MakeStartupLookups();
    // The verdict is asked for while the configuration is built, and waited
    // for once it stands.
    g_global_config->ai_starter_status = std::async(std::launch::async, lookups.fetch_ai_starter_status).share();
    g_global_config->Init(std::move(lookups));
    LogFormat("global config: {}")(g_global_config->ToJson().dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace));
    // Events of the configuration pass were held until now.
    kivoral_report::InitReport();
    // Asked before the task runs, so that it tells (and keeps telling the
    // hand-over) whether the product was there before this run. An
    // installed product is still installed afresh until start-up chooses
    // the reinstall task.
    if (!IsProductInstalled()) LogFormat("not install pelrin")();
    const AiStarterStatusResult& verdict = g_global_config->ai_starter_status.get();
    LogFormat("device condition: {} {}")(verdict.code, verdict.detail);
  }
  const int exit_code = !informational && argc > 1 ? RunInstallTask(signals) : Run(argc, argv);
  LogFormat("exit code {}")(exit_code);
  if (!informational && argc > 1) {
    // Every queued event goes to the SDK, which then gets its wait to send.
    kivoral_report::Reporter::GetInstance().Shutdown();
    VireloClient::UninitSDK();
  }
  Logger::Instance().Stop();
  return exit_code;
}
