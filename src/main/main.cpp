#include <cstdio>
#include <cstring>
#include <ios>

#include <future>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "common/data/env_info_source.h"
#include "global_config/device_condition.h"
#include "global_config/global_config.h"
#include "sysinfo/ai_starter_status_fetch.h"
#include "sysinfo/env_info.h"

namespace {

void PrintHelp() {
  std::printf(
      "pelrin_install %s - online installer of Pelrin\n"
      "usage: pelrin_install [--option value]...\n"
      "  --help       show this text\n"
      "  --version    print the installer's version\n",
      PELRIN_VERSION_TEXT);
}

// Hands the lower layers the services of the inspection layer they need.
void ConnectServices() {
  data::SetEnvInfoSource([] { return nlohmann::json(FillEnvInfo()); });
  SetDeviceConditionCheck(&sysinfo::FetchAiStarterStatus);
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
  Logger::Instance().Start("pelrin_install", std::ios::app);
  LogFormat("pelrin_install {} started with {} arguments")(PELRIN_VERSION_TEXT, argc - 1);
  bool informational = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "--help") == 0) informational = true;
  }
  if (!informational && argc > 1) {
    MultiInst::Instance().Init(u"Pelrin");
    ConnectServices();
    // The verdict is asked for while the configuration is built, and waited
    // for once it stands.
    g_global_config->ai_starter_status = std::async(std::launch::async, &RunDeviceConditionCheck).share();
    g_global_config->Init();
    LogFormat("global config: {}")(g_global_config->ToJson().dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace));
    const AiStarterStatusResult& verdict = g_global_config->ai_starter_status.get();
    LogFormat("device condition: {} {}")(verdict.code, verdict.detail);
  }
  const int exit_code = Run(argc, argv);
  LogFormat("exit code {}")(exit_code);
  Logger::Instance().Stop();
  return exit_code;
}
