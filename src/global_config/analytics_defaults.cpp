#include "global_config/analytics_defaults.h"

#include <algorithm>
#include <sstream>

#include "platform/settings.h"

std::map<std::string, std::string> CommonParams;
std::map<std::string, std::function<std::string()>> CommonParamGetters;
std::mutex IniCacheCreationLock;
UploadWorkerPoolState UploadWorkerPool;
std::mutex AesStateLock;
ReportLogFileState ReportLogFile;
std::string CachedDeviceIdentity;
ZorpaDllState* const ZorpaDll = new ZorpaDllState;

std::uint32_t UploadWorkerCountFor(unsigned logical_processors) {
  constexpr unsigned kMinWorkers = 2;
  constexpr unsigned kMaxWorkers = 4;
  return std::clamp(logical_processors, kMinWorkers, kMaxWorkers);
}

const std::uint32_t UploadWorkerCount = UploadWorkerCountFor(std::thread::hardware_concurrency());

namespace {

// The collector of the test backend holds the private half
// (tools/test_backend/keys/).
constexpr char kBuiltInSessionKey[] = "208e043db5f55bc1";
constexpr char kBuiltInWrappedSessionKey[] =
    "k7/4SIqyn0iV8T5JY63ypNR7gKsab98i8xk14/uEoNSSiQNblv1NxSIc9VEE1nZFd3e+x+HjiU5UhhjVqGTyR6R4PNO/T0pDalw8ExAreOoW"
    "Bcf3u7qEvEgJ1otlceN9+8ACc51wQ2KTjaHW8GhG90kgvxuY2b4JwB/5bmfctd0=";
constexpr char kBuiltInRsaPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDA624VpVSPkF+FG9TFQN6rWqvHYu2G8xIJ7vSpd1Sj4VjCg0/AroL+85lTzc2H93ls0oSjNb4y"
    "g/1n2veIinOvpMXgh1EQrAK4yj1qKLMSIsmrvmT1JzdidUfSEoe2PFSytE8nm5We1c62YQC5wDD/jSDnzPp5g8B8bHKdvkTlNQIDAQAB\n"
    "-----END PUBLIC KEY-----";

}  // namespace

std::string DefaultSessionKey() {
  return platform::GetSettingOr("PELRIN_ANALYTICS_SESSION_KEY", kBuiltInSessionKey);
}

std::string DefaultWrappedSessionKey() {
  return platform::GetSettingOr("PELRIN_ANALYTICS_WRAPPED_SESSION_KEY", kBuiltInWrappedSessionKey);
}

std::string AnalyticsRsaPublicKey() {
  const auto file = platform::GetSetting("PELRIN_ANALYTICS_PUBLIC_KEY_FILE");
  if (!file) return kBuiltInRsaPublicKey;
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An unreadable file leaves the key empty: the SDK then cannot wrap a key
  // and says so, rather than silently using a key of the wrong deployment.
  return in ? text.str() : std::string();
}
