#pragma once
// The records of the app store's control messages, with their JSON forms,
// and the time the product's environment check last started.
//
// Parsing follows one rule: a required key that is missing or holds a value
// of another type throws the JSON library's error; optional keys are taken
// only when present and not null, and one of another type is logged and
// left absent, as if it were missing.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace impl {

// Message 50002: pause, resume or stop the task.
struct InstallCtrl {
  std::int32_t code = 0;  // 0 resume, 1 pause, 2 stop
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};
inline constexpr std::int32_t kCtrlResume = 0;
inline constexpr std::int32_t kCtrlPause = 1;
inline constexpr std::int32_t kCtrlStop = 2;

// Message 50004: the installer's parameters changed.
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// Message 50005: a step of the product's environment check.
struct CheckEnvironmentResultMessage {
  std::int32_t result = 0;  // 1 started, 2 cancelled, 3 passed, 4 failed
  std::optional<std::string> msg;
};
inline constexpr std::int32_t kEnvCheckStarted = 1;
inline constexpr std::int32_t kEnvCheckCancelled = 2;
inline constexpr std::int32_t kEnvCheckPassed = 3;
inline constexpr std::int32_t kEnvCheckFailed = 4;

// Query 50001: a download-only installer is asked to stop. Written as JSON
// null when channel_id holds nothing, else {"channel_id": <unsigned>}.
struct QueryStopDownload {
  std::optional<std::uint64_t> channel_id;
};

void from_json(const nlohmann::json& j, InstallCtrl& c);
void to_json(nlohmann::json& j, const InstallCtrl& c);
void from_json(const nlohmann::json& j, InstallerParams& p);
void to_json(nlohmann::json& j, const InstallerParams& p);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& m);
void to_json(nlohmann::json& j, const CheckEnvironmentResultMessage& m);
void from_json(const nlohmann::json& j, QueryStopDownload& q);
void to_json(nlohmann::json& j, const QueryStopDownload& q);

// Steady-clock time in ns at which the last "started" environment-check
// message arrived; 0 until then. One atomic store by the message handler,
// one atomic load by its reader; no lock.
extern std::atomic<std::int64_t> EnvCheckStartTime;

}  // namespace impl
