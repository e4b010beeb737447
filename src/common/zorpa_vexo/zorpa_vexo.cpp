#include "common/zorpa_vexo/zorpa_vexo.h"

#include <cstring>
#include <mutex>

#include "base/exe_path.h"
#include "base/logger.h"
#include "common/zorpa_vexo/vexo_channel.h"
#include "common/zorpa_vexo/zorpa_dll.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_client.h"

namespace zorpa_vexo {
namespace {

// The maker's channel type; any other channel is the partner scheme.
constexpr std::int32_t kMakerChannelType = 1;

// Lock order: this mutex, then the loader's init lock (inside Init).
std::mutex g_init_mutex;
bool g_initialised = false;

// Lock order: this mutex, then the loader's id lock (inside GetId).
std::mutex g_id_mutex;
std::string g_id_cache;

}  // namespace

bool InitZorpa() {
  std::lock_guard lock(g_init_mutex);
  if (g_initialised) return true;
  const WString program_folder = GetModuleDirectory();
  g_initialised = ZorpaDll::Init({{"GUID", VireloClient::VireloDeviceId()}}, true, program_folder.c_str()) ==
                  ZorpaDll::kOk;
  if (!g_initialised) g_initialised = ZorpaDll::Init({}, false, u"") == ZorpaDll::kOk;
  return g_initialised;
}

std::string QueryZorpaId() {
  {
    std::lock_guard lock(g_id_mutex);
    if (!g_id_cache.empty()) return g_id_cache;
  }
  if (!InitZorpa()) return std::string();
  std::lock_guard lock(g_id_mutex);
  const std::uint8_t* id = ZorpaDll::GetId();
  g_id_cache.assign(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), ZorpaDll::kIdBytes));
  return g_id_cache;
}

bool ZorpaVexo::isVexo() {
  static const std::int32_t channel_type = sdk_channel::GetChannelInterface().GetChannelInfo().channel_type;
  static const bool is_vexo = channel_type != kMakerChannelType;
  static std::once_flag told;
  std::call_once(told, [] {
    const WString exe = GetExePath();
    LogFormat("[{}]process \"{}\" isVexo: {}, sdk_channel: {}")(
        "zorpa_vexo::ZorpaVexo::isVexo", report::Utf16ToUtf8(exe.c_str(), static_cast<std::int64_t>(exe.size())),
        is_vexo, channel_type);
  });
  return is_vexo;
}

std::string ZorpaVexo::GetZorpaId() { return isVexo() ? std::string() : QueryZorpaId(); }

std::string ZorpaVexo::GetGuid() {
  (void)isVexo();  // its one-time log line
  return VireloClient::VireloDeviceId();
}

}  // namespace zorpa_vexo
