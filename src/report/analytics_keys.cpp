#include "report/analytics_keys.h"

#include <fstream>
#include <sstream>

#include "platform/settings.h"

namespace report {
namespace {

constexpr char kBuiltInAppKey[] = "K7QW2ZP9XRV4MT8D";
constexpr char kBuiltInDebugAppKey[] = "H3NB6YFL0CJ5SG1E";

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

std::mutex AesStateLock;

std::string AnalyticsAppKey() { return platform::GetSettingOr("PELRIN_ANALYTICS_APP_KEY", kBuiltInAppKey); }

std::string AnalyticsDebugAppKey() {
  return platform::GetSettingOr("PELRIN_ANALYTICS_DEBUG_APP_KEY", kBuiltInDebugAppKey);
}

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
  // An unreadable file leaves the key empty: no fresh key can then be
  // wrapped and the default pair stays, rather than a key of the wrong
  // deployment being used.
  return in ? text.str() : std::string();
}

}  // namespace report
