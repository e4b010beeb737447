#include "global_config/startup_tables.h"

#include <curl/curl.h>

#include "base/proxy_variables.h"

const std::unordered_map<std::string, std::string> AppStateEventNames = {
    {"INIT", "app_download_start"},
    {"active", "app_downloading"},
    {"waiting", "app_download_waiting"},
    {"paused", "app_download_pause"},
    {"complete", "app_download_complete"},
    {"removed", "app_download_removed"},
    {"error", "app_download_error"},
    {"BeginInstall", "app_install_start"},
    {"Installing", "app_installing"},
    {"Installed", "app_install_complete"},
    {"InstallError", "app_install_error"},
    {"BeginUninstall", "app_uninstall_start"},
    {"UnInstalling", "app_uninstalling"},
    {"EndUninstall", "app_uninstall_complete"},
    {"UnInstallError", "app_uninstall_error"},
    {"NeedUpdate", "app_need_update"},
    {"BeginLaunch", "app_launch_start"},
    {"CompleteLaunch", "app_launch_complete"},
    {"LaunchError", "app_launch_error"},
};

const std::unordered_map<WString, std::int32_t> SecuritySoftwareWeights = {
    {u"澄屿", 1},
    {u"Tarvik", 10},
    {u"砺川", 100},
    {u"沐岩", 1000},
    {u"霁原", 10000},
};

namespace {

// libcurl's global state for the life of the process. The proxy variables
// go right after, so libcurl never takes a proxy from them and programs
// started later do not inherit them.
struct CurlGlobal {
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_ALL);
    RemoveProxyVariables();
  }
  ~CurlGlobal() { curl_global_cleanup(); }
};

const CurlGlobal g_curl_global;

}  // namespace

// Named by the library's link options so that every program linking it
// runs the initialisers above.
extern "C" const int pelrin_startup_tables_anchor = 1;
