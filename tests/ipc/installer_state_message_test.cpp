/*
 * Tests InstallerStateMessage: its JSON text and the reverse parse, the IPC packet built around
 * it, and the log lines SendInstallerState leaves when its sends are refused.
 */
#include <gtest/gtest.h>

#include <ios>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/installer_state_message.h"
#include "ipc/ipc_center.h"
#include "platform/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Keys come out sorted (hwnd, product_id, state); an absent hwnd is left out rather than written
// as null, and an empty product_id stays as "".
TEST(InstallerStateMessage, JsonTextListsKeysInByteOrder) {
  struct Case {
    InstallerStateMessage message;
    const char* text;
  } cases[] = {
      {{"start_install", "sdk-7", 4242}, R"({"hwnd":4242,"product_id":"sdk-7","state":"start_install"})"},
      {{"end_install", "sdk-7", std::nullopt}, R"({"product_id":"sdk-7","state":"end_install"})"},
      {{"cancel_install", "", std::nullopt}, R"({"product_id":"","state":"cancel_install"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.message).dump(), c.text);
    // Parsing the expected text must give back all three fields, including an absent hwnd.
    auto back = json::parse(c.text).get<InstallerStateMessage>();
    EXPECT_EQ(back.state, c.message.state);
    EXPECT_EQ(back.product_id, c.message.product_id);
    EXPECT_EQ(back.hwnd, c.message.hwnd);
  }
}

TEST(InstallerStateMessage, PacketCarriesTheTextAsAJsonString) {
  // The packet carries the JSON text as a string value, not as a nested object, and is addressed
  // to the app-store side as message 80005.
  auto p = MakeInstallerStatePacket({"start_install", "sdk-7", 99});
  EXPECT_EQ(p->to, ipc::ClientType::kAppStoreSide);
  EXPECT_EQ(p->msg_id, 80005);
  EXPECT_EQ(p->handle_self_ipc, true);
  ASSERT_TRUE(p->data.is_string());
  EXPECT_EQ(p->data.get<std::string>(),
            R"({"hwnd":99,"product_id":"sdk-7","state":"start_install"})");
}

// The app-store side has no channel name, so both sends are refused and
// every call leaves its three lines.
TEST(InstallerStateMessage, RefusedSendsAreLogged) {
  test_support::LogCapture capture("ipc_state_test");
  // The layer is joined as the installer, so sends to the app-store side find no channel.
  IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller);
  SendInstallerState("start_install", "sdk-7", 42);
  SendInstallerState("cancel_install", "", std::nullopt);
  IpcCenter::Instance().Uninit();
  const std::string log = capture.StopAndRead();
  const char* expected[] = {
      "[SendInstallerState]: send state:start_install\n",
      "[SendInstallerState]: send ipc to pcqivsdk failed. is uac mode:true\n",
      "[SendInstallerState]: send ipc to pcqivsdk uac failed.is uac mode:false\n",
      "[SendInstallerState]: send state:cancel_install\n",
      "[SendInstallerState]: send ipc to pcqivsdk failed. is uac mode:true\n",
      "[SendInstallerState]: send ipc to pcqivsdk uac failed.is uac mode:false\n",
  };
  // Each line is searched for from just past the previous match, so the lines must appear in this
  // order, and other lines may sit between them.
  size_t at = 0;
  for (const char* line : expected) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
    at = found + 1;
  }
}

}  // namespace
