/*
 * Checks and answers the installer's backend API calls for the test backend. Each Check function
 * returns an empty string when a request body or its headers have the expected form, and otherwise
 * a one-line message naming the first problem found. The Add route functions register those
 * checkers, with a canned answer, on a TestBackend. Body checkers share ParseObject, which parses
 * the body and demands an exact key set, and most of them end with CheckEnvInfo on the nested
 * env_info object. The answer builders assemble the JSON replies, LoadComponentManifest reads and
 * completes a component list, and the log-upload route stores uploaded files under a kept
 * directory.
 */
#include "test_backend/backend_api.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/wide.h"
#include "platform/json_input.h"

namespace test_backend {
namespace {

// The value kinds an env_info key may hold, checked by HasType.
enum class KeyType { kInt32, kUint64, kString };

// One row of the env_info schema: a key and the kind its value must have.
struct EnvKey {
  std::string_view name;
  KeyType type;
};

// The count in the array type must match the rows, and CheckEnvInfo compares it with the object's
// size, so adding a key means adding a row and raising the count together.
constexpr std::array<EnvKey, 33> kEnvInfoKeys{{
    {"client_type", KeyType::kInt32},
    {"oem_type", KeyType::kInt32},
    {"cpu_core_number", KeyType::kInt32},
    {"physical_cpu_core_number", KeyType::kInt32},
    {"physical_memory", KeyType::kInt32},
    {"is_auto_pre_download", KeyType::kInt32},
    {"is_open_market", KeyType::kInt32},
    {"vt_state", KeyType::kInt32},
    {"hyperv_state", KeyType::kInt32},
    {"drell_version", KeyType::kString},
    {"kivoral_version", KeyType::kString},
    {"architecture", KeyType::kString},
    {"architecture_machine", KeyType::kString},
    {"cpu_vendor", KeyType::kString},
    {"cpu_model", KeyType::kString},
    {"graphics_model", KeyType::kString},
    {"graphics_vendor", KeyType::kString},
    {"guid", KeyType::kString},
    {"image_version", KeyType::kString},
    {"locale", KeyType::kString},
    {"login_openid", KeyType::kString},
    {"login_type", KeyType::kString},
    {"main_version", KeyType::kString},
    {"media_channel", KeyType::kString},
    {"zorpa", KeyType::kString},
    {"region", KeyType::kString},
    {"system_version", KeyType::kString},
    {"max_disk_size", KeyType::kUint64},
    {"qiv_install_time", KeyType::kUint64},
    {"qiv_open_time", KeyType::kUint64},
    {"is_support_hyperv", KeyType::kInt32},
    {"hyperv_env_state", KeyType::kInt32},
    {"hyperv_fix_reboot_state", KeyType::kInt32},
}};

// Unsigned numbers only need the upper bound, and signed ones need both: 2147483648 fails, -1
// passes, and floats, strings and booleans fail.
bool IsInt32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
  }
  return false;
}

// kUint64 accepts only numbers the parser stored as unsigned, so a negative integer or a float
// fails; the final return covers a value outside the enum.
bool HasType(const nlohmann::json& v, KeyType type) {
  switch (type) {
    case KeyType::kInt32:
      return IsInt32(v);
    case KeyType::kUint64:
      return v.is_number_unsigned();
    case KeyType::kString:
      return v.is_string();
  }
  return false;
}

// Parses `body` as a JSON object with exactly `keys`.
std::string ParseObject(const std::string& body, std::initializer_list<std::string_view> keys, nlohmann::json* out) {
  // A parse error becomes the returned message instead of escaping to the route.
  try {
    *out = platform::ParseJson(body);
  } catch (const nlohmann::json::exception& e) {
    return std::string("body is not JSON: ") + e.what();
  }
  if (!out->is_object()) return "body is not a JSON object";
  for (std::string_view key : keys) {
    if (!out->contains(key)) return "missing key " + std::string(key);
  }
  // Every listed key is already known to be present and object keys are unique, so a larger size
  // can only mean extra keys; the whole object is dumped to show them.
  if (out->size() != keys.size()) return "unexpected keys in " + out->dump();
  return {};
}

// Callers run this only after ParseObject has confirmed the key, since at() throws on a missing
// one; the value is compared as a 64-bit integer against each allowed value in turn.
std::string RequireInteger(const nlohmann::json& object, const char* key, std::initializer_list<int64_t> allowed) {
  const nlohmann::json& v = object.at(key);
  if (!IsInt32(v)) return std::string(key) + " is not a 32-bit integer";
  for (int64_t a : allowed) {
    if (v.get<int64_t>() == a) return {};
  }
  return std::string(key) + " has the unexpected value " + v.dump();
}

// Exactly 36 characters with dashes at 8, 13, 18 and 23 and upper-case hex everywhere else; a
// single lower-case letter fails.
bool IsUpperCaseGuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What a request must not carry: any Kex-Access-* header but `allowed`.
std::string ForbiddenKexHeader(const RecordedRequest& request, std::initializer_list<std::string_view> allowed) {
  // The prefix is compared without regard to case; a name shorter than the prefix yields the whole
  // name, which then fails the compare and is skipped.
  constexpr std::string_view kFamily = "Kex-Access-";
  for (const auto& [name, value] : request.headers) {
    if (!platform::EqualsNoCase(std::string_view(name).substr(0, kFamily.size()), kFamily)) continue;
    bool ok = false;
    // A header of the family passes only if it equals, ignoring case, one of the allowed names.
    for (std::string_view a : allowed) ok = ok || platform::EqualsNoCase(name, a);
    if (!ok) return "unexpected header " + name;
  }
  return {};
}

}  // namespace

// Keys are looked up in table order, so the first missing or mistyped one is reported; the count
// check afterwards catches keys outside the table.
std::string CheckEnvInfo(const nlohmann::json& env_info) {
  if (!env_info.is_object()) return "env_info is not an object";
  for (const EnvKey& key : kEnvInfoKeys) {
    const auto it = env_info.find(key.name);
    if (it == env_info.end()) return "env_info lacks " + std::string(key.name);
    if (!HasType(*it, key.type)) return "env_info." + std::string(key.name) + " has the wrong type: " + it->dump();
  }
  if (env_info.size() != kEnvInfoKeys.size()) return "env_info has unexpected keys";
  return {};
}

std::string CheckComponentListRequest(const std::string& body) {
  nlohmann::json request;
  std::string problem = ParseObject(body, {"guid", "scene", "supply_channel", "oem_type", "env_info"}, &request);
  if (!problem.empty()) return problem;
  // Any non-empty string passes; an empty string or a non-string fails.
  if (!request.at("guid").is_string() || request.at("guid").get<std::string>().empty()) return "guid is not a name";
  if (problem = RequireInteger(request, "scene", {2}); !problem.empty()) return problem;
  if (problem = RequireInteger(request, "oem_type", {0}); !problem.empty()) return problem;
  const nlohmann::json& channel = request.at("supply_channel");
  // Negative numbers are not stored as unsigned and fail here, as does anything above 4294967295.
  if (!channel.is_number_unsigned() || channel.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return "supply_channel is not an unsigned 32-bit number: " + channel.dump();
  }
  return CheckEnvInfo(request.at("env_info"));
}

std::string CheckDeviceConditionRequest(const std::string& body) {
  nlohmann::json request;
  std::string problem = ParseObject(body, {"env_info", "knowledge_disk_type"}, &request);
  if (!problem.empty()) return problem;
  if (problem = RequireInteger(request, "knowledge_disk_type", {0, 1}); !problem.empty()) return problem;
  return CheckEnvInfo(request.at("env_info"));
}

std::string CheckInstallerPolicyRequest(const std::string& body) {
  nlohmann::json request;
  std::string problem = ParseObject(body, {"enableNewPolicy", "env_info", "report_data", "version"}, &request);
  if (!problem.empty()) return problem;
  if (!request.at("report_data").is_string()) return "report_data is not a string";
  if (!request.at("version").is_string()) return "version is not a string";
  // Only the JSON boolean true passes this comparison.
  if (request.at("enableNewPolicy") != true) return "enableNewPolicy is not true";
  return CheckEnvInfo(request.at("env_info"));
}

void AddInstallerPolicyRoute(TestBackend& backend, CannedAnswer answer) {
  backend.AddApiRoute(kInstallerPolicyPath, std::move(answer), &CheckInstallerPolicyRequest);
}

CannedAnswer InstallerPolicyAnswer(const nlohmann::json& need_update, const std::string& download_url,
                                   const std::string& md5) {
  // policy_id 12 and supply_id true are fixed; the caller supplies the update flag, URL and
  // checksum.
  const nlohmann::json data{{"need_update", need_update},
                            {"policy_id", 12},
                            {"supply_id", true},
                            {"download_url", download_url},
                            {"md5", md5}};
  return CannedAnswer(200, nlohmann::json{{"msg", "SUCCESS"}, {"data", data}}.dump());
}

std::string CheckRecallRequest(const std::string& body) {
  nlohmann::json request;
  std::string problem = ParseObject(body, {"condition", "reqHead"}, &request);
  if (!problem.empty()) return problem;
  const nlohmann::json& condition = request.at("condition");
  const nlohmann::json& head = request.at("reqHead");
  // condition must have exactly two keys, listS of any kind and bid as a string.
  if (!condition.is_object() || condition.size() != 2 || !condition.contains("listS") ||
      !condition.contains("bid") || !condition.at("bid").is_string()) {
    return "condition is not {bid, listS}: " + condition.dump();
  }
  // Exactly four keys; the three string checks below and the userInfo check together pin which
  // four they are.
  if (!head.is_object() || head.size() != 4) return "reqHead is not {cmd, requestId, expSceneIds, userInfo}";
  for (const char* key : {"cmd", "requestId", "expSceneIds"}) {
    if (!head.contains(key) || !head.at(key).is_string()) return std::string("reqHead.") + key + " is not a string";
  }
  if (!IsUpperCaseGuid(head.at("requestId").get<std::string>())) return "requestId is not an upper-case GUID";
  // expSceneIds is already known to be a string, so only the text "92403" passes.
  if (head.at("expSceneIds") != "92403") return "expSceneIds is not \"92403\"";
  // A missing userInfo yields null, which fails the object test below.
  const nlohmann::json user = head.value("userInfo", nlohmann::json());
  if (!user.is_object() || user.size() != 1 || !user.contains("guid") || !user.at("guid").is_string()) {
    return "reqHead.userInfo is not {guid}";
  }
  return {};
}

std::string CheckRecallHeaders(const RecordedRequest& request) {
  // Content-Length must be the body size in decimal.
  if (request.Header("Content-Type") != "application/json") return "Content-Type is not application/json";
  if (request.Header("Content-Length") != std::to_string(request.body.size())) return "wrong Content-Length";
  std::string bid;
  // The body is parsed again here because the header check gets the raw request; a parse failure
  // or a missing bid becomes a message instead of an exception.
  try {
    bid = platform::ParseJson(request.body).at("condition").at("bid").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return "no condition.bid to compare Kex-Access-Businessid with";
  }
  if (request.Header("Kex-Access-Businessid") != bid) return "Kex-Access-Businessid is not the body's bid";
  // Businessid is the only Kex-Access header this route allows.
  return ForbiddenKexHeader(request, {"Kex-Access-Businessid"});
}

std::string CheckAppDetailRequest(const std::string& body) {
  nlohmann::json request;
  std::string problem = ParseObject(body, {"pkg_name", "env_info"}, &request);
  if (!problem.empty()) return problem;
  if (!request.at("pkg_name").is_string()) return "pkg_name is not a string";
  return CheckEnvInfo(request.at("env_info"));
}

std::string CheckAppDetailHeaders(const RecordedRequest& request) {
  // Content-Type must be absent, so any value fails.
  if (request.Header("Content-Type")) return "unexpected header Content-Type";
  if (request.Header("Kex-Access-Businessid") != "pelrin_client") return "Kex-Access-Businessid is not pelrin_client";
  // A missing header and an empty one both fail.
  if (request.Header("Kex-Access-Guid").value_or("").empty()) return "no Kex-Access-Guid";
  return ForbiddenKexHeader(request, {"Kex-Access-Businessid", "Kex-Access-Guid"});
}

void AddComponentListRoute(TestBackend& backend, CannedAnswer answer) {
  backend.AddApiRoute(kComponentListPath, std::move(answer), &CheckComponentListRequest);
}

void AddDeviceConditionRoute(TestBackend& backend, CannedAnswer answer) {
  backend.AddApiRoute(kDeviceConditionPath, std::move(answer), &CheckDeviceConditionRequest);
}

void AddRecallRoute(TestBackend& backend, CannedAnswer answer) {
  backend.AddApiRoute(kRecallPath, std::move(answer), &CheckRecallRequest, &CheckRecallHeaders);
}

void AddAppDetailRoutes(TestBackend& backend, CannedAnswer answer) {
  // The answer is copied for the first path and moved into the second.
  backend.AddApiRoute(kAppDetailPath, answer, &CheckAppDetailRequest, &CheckAppDetailHeaders);
  backend.AddApiRoute(kAppDetailTestHostPath, std::move(answer), &CheckAppDetailRequest, &CheckAppDetailHeaders);
}

CannedAnswer RecallAnswer(const nlohmann::json& field) {
  const nlohmann::json item{{"fieldS", field}};
  const nlohmann::json queue_entry{{"items", nlohmann::json::array({item})}};
  return CannedAnswer(200, nlohmann::json{{"queue", nlohmann::json::array({queue_entry})}}.dump());
}

// The group list goes into "content" as JSON text, not as a nested array, so the reader must parse
// it twice.
CannedAnswer PyxoGroupRecallAnswer(const nlohmann::json& number, const nlohmann::json& link) {
  const nlohmann::json group{{"pyxo_number", number}, {"pyxo_group_link", link}};
  const nlohmann::json content = nlohmann::json::array({group});
  return RecallAnswer({{"content", content.dump()}});
}

CannedAnswer AppDetailAnswer(const nlohmann::json& apps) {
  return CannedAnswer(200, nlohmann::json{{"data", {{"apps", apps}}}}.dump());
}

CannedAnswer DefaultRecallAnswer() {
  return PyxoGroupRecallAnswer(618203457, "https://join.pyxo.invalid/group?number=618203457");
}

CannedAnswer DefaultAppDetailAnswer() {
  return AppDetailAnswer({{"com.example.app",
                           {{"pkg_name", "com.example.app"},
                            {"app_name", "Example"},
                            {"icon", "https://cdn.pelrin.invalid/example/icon.png"},
                            {"downloader_icon", "https://cdn.pelrin.invalid/example/downloader_icon.png"},
                            {"game_type", 1},
                            {"developer", "Example Studio"}}}});
}

// The list goes in "data" unchanged, with code 0 and msg "ok".
CannedAnswer ComponentListAnswer(const nlohmann::json& list) {
  return CannedAnswer(200, nlohmann::json{{"code", 0}, {"msg", "ok"}, {"data", list}}.dump());
}

CannedAnswer DefaultDeviceConditionAnswer() {
  // One satisfied verdict with no check results.
  return CannedAnswer(200, R"({"satisfied":1,"check_result":[]})");
}

// Reads the whole file, checks its shape, and puts base_url in front of relative component URLs;
// error is set only on failure.
std::optional<nlohmann::json> LoadComponentManifest(const std::filesystem::path& file, const std::string& base_url,
                                                    std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + file.string();
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    nlohmann::json list = platform::ParseJson(text.str());
    if (!list.is_object() || !list.contains("version") || !list.at("version").is_string()) {
      *error = "the manifest needs a \"version\" string";
      return std::nullopt;
    }
    if (!list.contains("components") || !list.at("components").is_array() || list.at("components").empty()) {
      *error = "the manifest needs a non-empty \"components\" array";
      return std::nullopt;
    }
    for (nlohmann::json& component : list.at("components")) {
      for (const char* key : {"name", "version", "md5", "url"}) {
        // The object test runs here first, so the integer checks after it only see objects.
        if (!component.is_object() || !component.contains(key) || !component.at(key).is_string()) {
          *error = std::string("a component lacks the string \"") + key + "\"";
          return std::nullopt;
        }
      }
      for (const char* key : {"type", "size"}) {
        // Unsigned integers pass too; floats and strings fail.
        if (!component.contains(key) || !component.at(key).is_number_integer()) {
          *error = std::string("a component lacks the integer \"") + key + "\"";
          return std::nullopt;
        }
      }
      std::string url = component.at("url").get<std::string>();
      // A URL such as "/c/a.bin" becomes base_url followed by "/c/a.bin"; a full URL or an empty
      // one is kept as it is.
      if (!url.empty() && url[0] == '/') component["url"] = base_url + url;
    }
    return list;
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("the manifest is not JSON: ") + e.what();
    return std::nullopt;
  }
}

// Normalizes remote_path and rejects it when empty, absolute or still starting with "..":
// "logs/../a.txt" becomes "a.txt", while "a/../../x" normalizes to "../x" and is rejected.
std::optional<std::filesystem::path> KeptUploadPath(const std::filesystem::path& keep_dir,
                                                    const std::string& remote_path) {
  const std::filesystem::path relative = std::filesystem::path(remote_path).lexically_normal();
  if (remote_path.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == "..") {
    return std::nullopt;
  }
  return keep_dir / relative;
}

void AddLogUploadRoute(TestBackend& backend, const std::filesystem::path& keep_dir, CannedAnswer answer) {
  backend.AddHookedRoute("POST", kLogUploadPath, std::move(answer), [keep_dir](const RecordedRequest& request) {
    constexpr std::string_view kKey = "remote_path=";
    const auto at = request.query.find(kKey);
    // The query must start with remote_path=, and the rest of it is taken as the path.
    if (at != 0) return;
    const auto target = KeptUploadPath(keep_dir, request.query.substr(kKey.size()));
    if (!target) return;
    for (const auto& part : request.parts) {
      if (part.name != "file") continue;
      std::error_code ec;
      // Directory-creation errors land in ec and are not reported.
      std::filesystem::create_directories(target->parent_path(), ec);
      // Each part named "file" is written with truncation, so a later part replaces an earlier one
      // at the same target.
      std::ofstream(*target, std::ios::binary | std::ios::trunc) << part.content;
    }
  });
}

}  // namespace test_backend
