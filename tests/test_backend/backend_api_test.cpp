/*
 * Checks the test backend's request validators and runs its program end to end. Each Check
 * function returns an empty string when it accepts its input and a message when it refuses. The
 * cases start from a valid baseline and change one field at a time, so any refusal comes from that
 * field. The last test starts the backend as a child, waits for the ready file it writes, reads
 * its port and CA certificate, and posts over verified HTTPS.
 */
#include "test_backend/backend_api.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include <httplib.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using nlohmann::json;

// Every known key gets a value of the type it accepts: -1 for the signed fields, the largest
// uint64 for the unsigned ones, and "x" for the strings.
json ValidEnvInfo() {
  json env = json::object();
  for (const char* key : {"client_type", "oem_type", "cpu_core_number", "physical_cpu_core_number", "physical_memory",
                          "is_auto_pre_download", "is_open_market", "vt_state", "hyperv_state", "is_support_hyperv",
                          "hyperv_env_state", "hyperv_fix_reboot_state"}) {
    env[key] = -1;
  }
  for (const char* key : {"max_disk_size", "qiv_install_time", "qiv_open_time"}) env[key] = 18446744073709551615ull;
  for (const char* key : {"drell_version", "kivoral_version", "architecture", "architecture_machine", "cpu_vendor",
                          "cpu_model", "graphics_model", "graphics_vendor", "guid", "image_version", "locale",
                          "login_openid", "login_type", "main_version", "media_channel", "zorpa", "region",
                          "system_version"}) {
    env[key] = "x";
  }
  return env;
}

TEST(BackendApi, EnvInfoForm) {
  EXPECT_EQ(test_backend::CheckEnvInfo(ValidEnvInfo()), "");
  struct Case {
    const char* key;
    json value;
  } cases[] = {
      {"vt_state", "1"},
      {"vt_state", 2147483648ll},
      {"max_disk_size", -1},
      {"max_disk_size", 1.5},
      {"guid", 5},
      {"unknown", 1},
  };
  for (const Case& c : cases) {
    json env = ValidEnvInfo();
    env[c.key] = c.value;
    EXPECT_NE(test_backend::CheckEnvInfo(env), "") << c.key << " " << c.value;
  }
  // Leaving out one listed key is refused as well.
  json missing = ValidEnvInfo();
  missing.erase("zorpa");
  EXPECT_NE(test_backend::CheckEnvInfo(missing), "");
}

TEST(BackendApi, RequestForms) {
  // 4100100002 is above the int32 maximum but is accepted, while -5 and 4294967296 (2^32) are
  // refused. So supply_channel is held to the uint32 range, scene to 2, oem_type to 0, and guid to
  // a non-empty string.
  const json list{{"guid", "g"}, {"scene", 2}, {"supply_channel", 4100100002u}, {"oem_type", 0}, {"env_info", ValidEnvInfo()}};
  EXPECT_EQ(test_backend::CheckComponentListRequest(list.dump()), "");
  for (const auto& [key, value] : {std::pair<const char*, json>{"scene", 3}, {"supply_channel", -5},
                                   {"supply_channel", 4294967296ull}, {"guid", ""}, {"oem_type", 1}}) {
    json bad = list;
    bad[key] = value;
    EXPECT_NE(test_backend::CheckComponentListRequest(bad.dump()), "") << key;
  }
  const json condition{{"env_info", ValidEnvInfo()}, {"knowledge_disk_type", 1}};
  // knowledge_disk_type 1 passes and 2 is refused, and text that does not parse as JSON is
  // refused.
  EXPECT_EQ(test_backend::CheckDeviceConditionRequest(condition.dump()), "");
  json bad = condition;
  bad["knowledge_disk_type"] = 2;
  EXPECT_NE(test_backend::CheckDeviceConditionRequest(bad.dump()), "");
  EXPECT_NE(test_backend::CheckDeviceConditionRequest("{"), "");
}

// Baseline recall body. The bad cases show what it requires: requestId in upper-case hex,
// expSceneIds as a string, bid as a string, userInfo as an object, and no extra top-level key.
json ValidRecall() {
  return json{{"condition", {{"bid", "qivpcclient"}, {"listS", {{"scene", 1}}}}},
              {"reqHead",
               {{"cmd", "C"},
                {"requestId", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"},
                {"expSceneIds", "92403"},
                {"userInfo", {{"guid", "g"}}}}}};
}

// Only the body and headers are set, and these are what the header checks read.
test_backend::RecordedRequest WithHeaders(const std::string& body, test_backend::HeaderList headers) {
  test_backend::RecordedRequest request;
  request.body = body;
  request.headers = std::move(headers);
  return request;
}

// `check` passes `body` with `headers` and refuses it with each of `extras`
// added.
void ExpectRefusedWithEach(const test_backend::HeaderCheck& check, const std::string& body,
                           const test_backend::HeaderList& headers, const test_backend::HeaderList& extras) {
  // The baseline must pass first, or a later refusal could come from the baseline itself.
  EXPECT_EQ(check(WithHeaders(body, headers)), "");
  for (const auto& extra : extras) {
    // Each extra header is added alone to a fresh copy, so each refusal names one header.
    test_backend::HeaderList more = headers;
    more.push_back(extra);
    EXPECT_NE(check(WithHeaders(body, more)), "") << extra.first;
  }
}

TEST(BackendApi, RecallAndAppDetailForms) {
  EXPECT_EQ(test_backend::CheckRecallRequest(ValidRecall().dump()), "");
  for (const auto& [pointer, value] :
       {std::pair<const char*, json>{"/reqHead/requestId", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
        {"/reqHead/expSceneIds", 92403}, {"/condition/bid", 5}, {"/reqHead/userInfo", "g"}, {"/extra", 1}}) {
    json bad = ValidRecall();
    // A JSON pointer assignment replaces the nested value, or adds /extra at the top level.
    bad[json::json_pointer(pointer)] = value;
    EXPECT_NE(test_backend::CheckRecallRequest(bad.dump()), "") << pointer;
  }
  const std::string recall = ValidRecall().dump();
  // Content-Length is given as the body's byte count, as a string.
  const std::string length = std::to_string(recall.size());
  test_backend::HeaderList good{
      {"Content-Type", "application/json"}, {"Content-Length", length}, {"Kex-Access-Businessid", "qivpcclient"}};
  ExpectRefusedWithEach(&test_backend::CheckRecallHeaders, recall, good,
                        {{"Kex-Access-Guid", "g"}, {"kex-access-signature", "s"}, {"Kex-Access-Channelid", "1"}});
  // good[2] is Kex-Access-Businessid; recall refuses pelrin_client and accepts qivpcclient.
  good[2].second = "pelrin_client";
  EXPECT_NE(test_backend::CheckRecallHeaders(WithHeaders(recall, good)), "");

  const std::string detail = json{{"pkg_name", "p"}, {"env_info", ValidEnvInfo()}}.dump();
  EXPECT_EQ(test_backend::CheckAppDetailRequest(detail), "");
  // pkg_name given as an array instead of a string is refused.
  EXPECT_NE(test_backend::CheckAppDetailRequest(json{{"pkg_name", {"p"}}, {"env_info", ValidEnvInfo()}}.dump()), "");
  const test_backend::HeaderList guid{{"Kex-Access-Businessid", "pelrin_client"}, {"Kex-Access-Guid", "g"}};
  ExpectRefusedWithEach(&test_backend::CheckAppDetailHeaders, detail, guid,
                        {{"Content-Type", "application/json"}, {"Kex-Access-Nonce", "1"}, {"Kex-Access-Channelid", "1"}});
  // Without Kex-Access-Guid the app-detail headers are refused.
  EXPECT_NE(test_backend::CheckAppDetailHeaders(WithHeaders(detail, {guid[0]})), "");
}

TEST(BackendApi, ManifestUrlsOnThisBackend) {
  std::string error;
  test_support::TempDir dir("manifest");
  // A completed list, as the program writes it once its archives are built.
  test_support::WriteFile(dir.path() / "listed.json",
                          R"({"version":"5.2.0.1001","components":[{"name":"pelrin_main","type":1,"version":"5.2.0.1001",)"
                          R"("size":1024,"md5":"00000000000000000000000000000000","url":"/components/pelrin_main.7z"}]})");
  // The relative url in the manifest is prefixed with the given base, as the next line checks.
  const auto list = test_backend::LoadComponentManifest(dir.path() / "listed.json", "https://127.0.0.1:9", &error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->at("components").at(0).at("url"), "https://127.0.0.1:9/components/pelrin_main.7z");
  // Refused in turn: a top-level array, an empty components list, a component with a string type
  // and missing fields, and text that does not parse. Each refusal fills error.
  for (const char* text : {"[]", R"({"version":"1","components":[]})",
                           R"({"version":"1","components":[{"name":"a","type":"1"}]})", "not json"}) {
    test_support::WriteFile(dir.path() / "m.json", text);
    EXPECT_FALSE(test_backend::LoadComponentManifest(dir.path() / "m.json", "", &error)) << text;
    EXPECT_NE(error, "");
  }
  EXPECT_FALSE(test_backend::LoadComponentManifest(dir.path() / "missing.json", "", &error));
}

TEST(BackendApi, ProgramServesTheManifestsList) {
  test_support::TempDir state("program");
  test_support::ChildProcess backend(PELRIN_TEST_BACKEND_PROGRAM,
                                     {"--state-dir", state.path().string(), "--manifest", DEFAULT_MANIFEST});
  ASSERT_TRUE(backend.started());
  // The list is served once the component archives are built.
  test_support::WaitForFile(state.path() / "ready", std::chrono::seconds(120));
  const std::string port = test_support::ReadFile(state.path() / "port");
  ASSERT_FALSE(port.empty());
  // std::stoi stops at the first non-digit, so a trailing newline in the port file is dropped.
  const std::string base = "https://127.0.0.1:" + std::to_string(std::stoi(port));
  httplib::Client c(base);
  // Verification uses the CA certificate that the program generated in its state folder.
  c.set_ca_cert_path((state.path() / "ca.pem").c_str());
  c.enable_server_certificate_verification(true);
  const json request{{"guid", "g"}, {"scene", 2}, {"supply_channel", 719}, {"oem_type", 0}, {"env_info", ValidEnvInfo()}};
  auto res = c.Post(test_backend::kComponentListPath, request.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer.at("data").at("components").at(1).at("url"), base + "/components/kivoral_engine.7z");
  // An empty object lacks the required fields and gets status 400.
  res = c.Post(test_backend::kComponentListPath, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = c.Post(test_backend::kDeviceConditionPath,
               json{{"env_info", ValidEnvInfo()}, {"knowledge_disk_type", 0}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body).at("satisfied"), 1);
  res = c.Post(test_backend::kRecallPath, {{"Kex-Access-Businessid", "qivpcclient"}}, ValidRecall().dump(),
               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The content field holds JSON encoded as a string, so it is parsed a second time.
  const json content = json::parse(json::parse(res->body)["queue"][0]["items"][0]["fieldS"]["content"].get<std::string>());
  EXPECT_TRUE(content[0]["pyxo_group_link"].get<std::string>().starts_with("https://"));
  res = c.Post(test_backend::kAppDetailPath, {{"Kex-Access-Businessid", "pelrin_client"}, {"Kex-Access-Guid", "g"}},
               json{{"pkg_name", "com.example.app"}, {"env_info", ValidEnvInfo()}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);  // the app-detail request carries no Content-Type
  // The program is expected to exit with status 0 on SIGTERM.
  backend.Signal(SIGTERM);
  EXPECT_EQ(backend.Wait(), 0);
}

}  // namespace
