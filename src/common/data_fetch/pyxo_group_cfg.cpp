#include "common/data_fetch/pyxo_group_cfg.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "common/data_fetch/qiv_recall.h"
#include "platform/json_input.h"
#include "platform/settings.h"
#include "platform/wide.h"

namespace data {
namespace {

constexpr std::string_view kDefaultGroupNumber = "618203457";
constexpr std::string_view kDefaultGroupLink = "https://join.pyxo.invalid/group?number=618203457";
constexpr std::string_view kHttpsScheme = "https://";

nlohmann::json GroupConditions(const std::string& scene) {
  return nlohmann::json{
      {"scene", {{"repStr", nlohmann::json::array({scene.empty() ? kPyxoGroupUnnamedScene : scene})}}},
      {"error_code", {{"repStr", nlohmann::json::array({"0"})}}}};
}

// Fills `config` from the recall content field by field, in the order the
// content is read, so a fault keeps what was read before it. The inserting
// accessors read a missing member as null, which then fails the read.
void ReadGroupContent(nlohmann::json recalled, PyxoGroupCfg& config) {
  const std::string content = recalled["content"].get<std::string>();
  nlohmann::json first = platform::ParseJson(content)[0];
  config.pyxo_number = std::to_string(platform::JsonIntegerTruncated<std::uint64_t>(first["pyxo_number"]));
  std::string link = first["pyxo_group_link"].get<std::string>();
  if (IsHttpsLink(link)) {
    config.pyxo_group_link = std::move(link);
  } else {
    LogFormat("FetchPyxoGroupCfg join link is not an https URL, the default link stays")();
  }
}

}  // namespace

PyxoGroupCfg DefaultPyxoGroupCfg() {
  return PyxoGroupCfg{platform::GetSettingOr("PELRIN_PYXO_GROUP_NUMBER", kDefaultGroupNumber),
                      platform::GetSettingOr("PELRIN_PYXO_GROUP_LINK", kDefaultGroupLink)};
}

bool IsHttpsLink(const std::string& link) {
  if (link.size() <= kHttpsScheme.size()) return false;
  if (!platform::EqualsNoCase(std::string_view(link).substr(0, kHttpsScheme.size()), kHttpsScheme)) return false;
  const char host_start = link[kHttpsScheme.size()];
  if (host_start == '/' || host_start == '?' || host_start == '#' || host_start == '@') return false;
  return std::none_of(link.begin(), link.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

PyxoGroupCfg FetchPyxoGroupCfg(const std::string& scene, const base::CancellationToken& cancel) {
  PyxoGroupCfg config = DefaultPyxoGroupCfg();
  const std::optional<nlohmann::json> recalled =
      FetchQivRecall(kPyxoGroupRecallCmd, kPyxoGroupRecallBid, GroupConditions(scene), cancel);
  if (!recalled) return config;
  try {
    ReadGroupContent(*recalled, config);
  } catch (const std::exception& e) {
    // The JSON library's errors, and anything else that would end the
    // window's fetch thread, leave the record as it stands.
    LogFormat("FetchPyxoGroupCfg json parse error, {}")(e.what());
  }
  return config;
}

}  // namespace data
