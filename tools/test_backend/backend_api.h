#pragma once
// The backend's API endpoints as the test backend serves them: routes that
// check the request bodies the installer sends (a body that breaks the
// request's form is answered 400 and recorded with its fault), and the
// component list that the standalone server reads from a manifest file.
//
// Everything here is a plain function of its arguments; the routes it adds
// live in the TestBackend, with that class's threading rules.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "test_backend/test_backend.h"

namespace test_backend {

inline constexpr char kComponentListPath[] = "/v3/pelrin_client_update";
inline constexpr char kDeviceConditionPath[] = "/v3/pelrin_intelli_boot_cond";
inline constexpr char kRecallPath[] = "/pcqivopen/vavid_recall";
inline constexpr char kAppDetailPath[] = "/pc_qiv_client/vavid_get_app_detail";
inline constexpr char kAppDetailTestHostPath[] = "/pc_qiv/vavid_get_app_detail";

// What is wrong with an "env_info" object: its 33 keys, each of its type
// (signed 32-bit, unsigned 64-bit or string), and no others. Empty when
// nothing is.
std::string CheckEnvInfo(const nlohmann::json& env_info);
// The component-list request: "guid" (a non-empty string), "scene" 2,
// "supply_channel" (unsigned 32-bit), "oem_type" 0 and "env_info".
std::string CheckComponentListRequest(const std::string& body);
// The device-condition request: "env_info" and "knowledge_disk_type" 0 or 1.
std::string CheckDeviceConditionRequest(const std::string& body);

// The recall request: exactly {"condition":{"bid","listS"},"reqHead":{"cmd",
// "requestId","expSceneIds","userInfo":{"guid"}}}, bid, cmd and guid strings,
// requestId an upper-case GUID (8-4-4-4-12), expSceneIds "92403".
std::string CheckRecallRequest(const std::string& body);
// Its headers: Content-Type application/json, Content-Length, and
// Kex-Access-Businessid naming the body's bid; no other Kex-Access-* header
// (no signature, no device id, no channel).
std::string CheckRecallHeaders(const RecordedRequest& request);
// The app-detail request: exactly "pkg_name" (a string) and "env_info".
std::string CheckAppDetailRequest(const std::string& body);
// Its headers: Kex-Access-Businessid "pelrin_client" and a non-empty
// Kex-Access-Guid; no Content-Type and no other Kex-Access-* header.
std::string CheckAppDetailHeaders(const RecordedRequest& request);

// Body-checked API routes (TestBackend::AddApiRoute) answering `answer` to
// valid requests; the recall and app-detail routes check headers too.
void AddComponentListRoute(TestBackend& backend, CannedAnswer answer);
void AddDeviceConditionRoute(TestBackend& backend, CannedAnswer answer);
void AddRecallRoute(TestBackend& backend, CannedAnswer answer);
// Both paths: the production one and the test host's.
void AddAppDetailRoutes(TestBackend& backend, CannedAnswer answer);

// The answers the server gives by default: the list {"code":0,"msg":"ok",
// "data":<list>} and the verdict {"satisfied":1,"check_result":[]}.
CannedAnswer ComponentListAnswer(const nlohmann::json& list);
CannedAnswer DefaultDeviceConditionAnswer();
// {"queue":[{"items":[{"fieldS":<field>}]}]}
CannedAnswer RecallAnswer(const nlohmann::json& field);
// The support-group configuration as the recall service delivers it: the
// field {"content": the JSON text of [{"pyxo_number","pyxo_group_link"}]}.
CannedAnswer PyxoGroupRecallAnswer(const nlohmann::json& number, const nlohmann::json& link);
// {"data":{"apps":<apps>}}
CannedAnswer AppDetailAnswer(const nlohmann::json& apps);
// What the server gives by default: the support group 618203457 with an
// https join link, and the app "com.example.app".
CannedAnswer DefaultRecallAnswer();
CannedAnswer DefaultAppDetailAnswer();

// Reads a manifest: a JSON object with "version", optional "exp_id" and
// "components", each component with "name", "type", "version", "size",
// "md5" and "url". A "url" that starts with "/" is a path on this backend and
// gets `base_url` put in front. Nothing, with the reason in `error`, when the
// file cannot be read or is not such a list.
std::optional<nlohmann::json> LoadComponentManifest(const std::filesystem::path& file, const std::string& base_url,
                                                    std::string* error);

}  // namespace test_backend
