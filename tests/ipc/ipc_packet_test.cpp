/*
 * Checks the names given to client type numbers and inited mutexes, and the JSON wire form of
 * IpcPacket that other processes read. A packet goes out through ToWireBytes as compact JSON with
 * sorted keys and one trailing NUL. It comes back in through WireText, which drops the NUL, and
 * then through get<IpcPacket>. On reading, data, from, msg_id and to are required, and optional
 * keys that are absent or null take receive defaults. Text that breaks these rules throws
 * json::exception, and a string that is not valid UTF-8 cannot be written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_packet.h"

using ipc::ClientType;
using ipc::IpcPacket;
using nlohmann::json;

// Any int32 value can be cast to ClientType, and every value the table does not name, including
// zero and negatives, maps to "UNKNOWN".
TEST(ClientTypes, NameTable) {
  struct Case {
    int32_t type;
    const char* name;
  } cases[] = {
      {0, "UNKNOWN"},          {10007, "UNKNOWN"},
      {20001, "UNKNOWN"},      {12345, "UNKNOWN"},
      {-1, "UNKNOWN"},         {10001, "AppStore"},
      {10008, "PelrinInstaller"}, {10011, "PelrinInstallerDownloader"},
      {10015, "zUrOriroreru"}, {10020, "dAdUzorodo"},
      {10023, "KivoralMcp"},   {20002, "VavidAssistant"},
      {85001, "ZoraRivozodOdizez"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientTypeName(static_cast<ClientType>(c.type)), c.name) << c.type;
  }
}

// Both scopes share one base name, and the global one only adds the "Global\\" prefix. The checks
// expect that no installer of either scope is inited while this test runs.
TEST(ClientTypes, InitedMutexNames) {
  EXPECT_EQ(IpcInitedMutexName(ClientType::kPelrinInstaller, true),
            "Global\\kivoral_ipc_inited_PelrinInstaller");
  EXPECT_EQ(IpcInitedMutexName(ClientType::kPelrinInstaller, false),
            "kivoral_ipc_inited_PelrinInstaller");
  EXPECT_FALSE(IsIpcClientInited(ClientType::kPelrinInstaller, true));
  EXPECT_FALSE(IsIpcClientInited(ClientType::kPelrinInstaller, false));
}

// The byte form other processes read: keys in byte order, compact, UTF-8
// unescaped, one NUL at the end.
TEST(IpcPacketJson, GoldenWireForm) {
  IpcPacket p;
  p.from = ClientType::kPelrinInstaller;
  p.to = ClientType::kDAdUzorodo;
  p.msg_id = 32006;
  p.data = json{{"content", "kivoral://client/windowActive?n=\xC3\xA9t\xC3\xA9"}, {"a", 1}};
  p.uac = true;
  p.handle_self_ipc = false;
  p.send_time_us = 1700000000123456ull;
  p.unique_id = "0123ABCD-0000-1111-2222-333344445555";
  p.from_process_id = 4242;
  p.to_process_id = 0;
  p.response_channel = "pelrin_install.exe-0123ABCD-0000-1111-2222-333344445555";
  // The keys are given out of order ("content" before "a") but must come out in byte order. The
  // NUL is appended outside the literal because std::string built from a C string would stop at an
  // embedded NUL.
  const std::string expected =
      std::string("{\"data\":{\"a\":1,\"content\":\"kivoral://client/windowActive?n=\xC3\xA9t\xC3\xA9\"},"
                  "\"from\":10008,\"from_process_id\":4242,\"handle_self_ipc\":false,"
                  "\"msg_id\":32006,"
                  "\"response_channel\":\"pelrin_install.exe-0123ABCD-0000-1111-2222-333344445555\","
                  "\"send_time_us\":1700000000123456,\"to\":10020,\"to_process_id\":0,"
                  "\"uac\":true,\"unique_id\":\"0123ABCD-0000-1111-2222-333344445555\"}") +
      '\0';
  const std::string wire = ipc::ToWireBytes(p);
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(wire.size(), expected.size());

  // Reading the bytes back and writing them again must reproduce them exactly, so no field is lost
  // or altered in the round trip.
  IpcPacket back = json::parse(ipc::WireText(wire.data(), wire.size())).get<IpcPacket>();
  EXPECT_EQ(ipc::ToWireBytes(back), expected);
}

TEST(IpcPacketJson, EmptyRecordWritesOnlyRequiredKeys) {
  IpcPacket p;
  p.from = ClientType::kDAdUzorodo;
  p.to = ClientType::kPelrinInstaller;
  p.msg_id = 50002;
  // Optional fields that were never set are left out entirely rather than written as null; only
  // data is written as null.
  EXPECT_EQ(json(p).dump(), R"({"data":null,"from":10020,"msg_id":50002,"to":10008})");
}

TEST(IpcPacketJson, ConstructedPacketHasTenKeys) {
  const uint64_t before = ipc::NowMicros();
  // The constructor that takes both types fills every key but response_channel. It stamps the
  // process id, whether euid is 0 as uac, a 36-character unique_id, and a send time that the two
  // clock reads around it must bracket.
  IpcPacket p(ClientType::kPelrinInstaller, ClientType::kDAdUzorodo, 10011,
              json{{"show_tray", true}}, true);
  const json j = p;
  EXPECT_EQ(j.size(), 10u);
  EXPECT_FALSE(j.contains("response_channel"));
  EXPECT_EQ(j.at("to_process_id"), 0);
  EXPECT_EQ(j.at("handle_self_ipc"), true);
  EXPECT_EQ(j.at("from_process_id").get<uint64_t>(), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(j.at("uac"), geteuid() == 0);
  EXPECT_EQ(j.at("unique_id").get<std::string>().size(), 36u);
  EXPECT_GE(j.at("send_time_us").get<uint64_t>(), before);
  EXPECT_LE(j.at("send_time_us").get<uint64_t>(), ipc::NowMicros());

  // Without a sender argument, the packet takes IpcCenter's own client type as from, and each
  // construction draws a fresh unique_id.
  IpcPacket q(ClientType::kDAdUzorodo, 10011, nullptr, false);
  EXPECT_EQ(q.from, IpcCenter::Instance().OwnClientType());
  EXPECT_EQ(q.handle_self_ipc, false);
  EXPECT_NE(q.unique_id, p.unique_id);
}

TEST(IpcPacketJson, ReadingFillsReceiveDefaults) {
  IpcPacket p = json::parse(R"({"data":null,"from":10020,"msg_id":50002,"to":10008})")
                    .get<IpcPacket>();
  EXPECT_EQ(p.from, ClientType::kDAdUzorodo);
  EXPECT_EQ(p.to, ClientType::kPelrinInstaller);
  EXPECT_EQ(p.msg_id, 50002);
  EXPECT_TRUE(p.data.is_null());
  // When uac is absent it reads as true, while handle_self_ipc reads as false and both pids read
  // as 0.
  EXPECT_EQ(p.uac, true);
  EXPECT_EQ(p.handle_self_ipc, false);
  EXPECT_EQ(p.from_process_id, 0u);
  EXPECT_EQ(p.to_process_id, 0u);
  EXPECT_FALSE(p.send_time_us.has_value());
  EXPECT_FALSE(p.unique_id.has_value());
  EXPECT_FALSE(p.response_channel.has_value());

  // An explicit null is treated like an absent key, so it falls back to the defaults instead of
  // failing.
  IpcPacket n = json::parse(
                    R"({"data":1,"from":1,"msg_id":2,"to":3,"to_process_id":null,"uac":null,
                        "send_time_us":null,"response_channel":null})")
                    .get<IpcPacket>();
  EXPECT_EQ(n.to_process_id, 0u);
  EXPECT_EQ(n.uac, true);
  EXPECT_FALSE(n.send_time_us.has_value());
  EXPECT_FALSE(n.response_channel.has_value());

  IpcPacket v = json::parse(
                    R"({"data":[1],"from":1,"msg_id":2,"to":3,"to_process_id":77,"uac":false,
                        "handle_self_ipc":true,"response_channel":"r","unique_id":"u",
                        "send_time_us":5,"from_process_id":6})")
                    .get<IpcPacket>();
  EXPECT_EQ(v.to_process_id, 77u);
  EXPECT_EQ(v.uac, false);
  EXPECT_EQ(v.handle_self_ipc, true);
  EXPECT_EQ(v.response_channel, "r");
  EXPECT_EQ(v.unique_id, "u");
  EXPECT_EQ(v.send_time_us, 5u);
  EXPECT_EQ(v.from_process_id, 6u);
}

// Each text must throw: a missing required key, a value of the wrong JSON type, a non-object, or a
// number that the field's integer type cannot hold exactly.
TEST(IpcPacketJson, MalformedTextsFailToRead) {
  const char* texts[] = {
      R"({"from":1,"msg_id":2,"to":3})",                          // no data
      R"({"data":null,"msg_id":2,"to":3})",                       // no from
      R"({"data":null,"from":1,"to":3})",                         // no msg_id
      R"({"data":null,"from":1,"msg_id":2})",                     // no to
      R"({"data":null,"from":"1","msg_id":2,"to":3})",            // from a string
      R"({"data":null,"from":1,"msg_id":2,"to":3,"uac":"yes"})",  // uac a string
      R"({"data":null,"from":1,"msg_id":2,"to":3,"unique_id":5})",
      R"({"data":null,"from":1,"msg_id":2,"to":3,"to_process_id":"0"})",
      R"([1,2,3])",
      // Numbers the field's type cannot hold.
      R"({"data":null,"from":4294967297,"msg_id":2,"to":3})",  // would read as 1
      R"({"data":null,"from":1,"msg_id":1e300,"to":3})",
      R"({"data":null,"from":1,"msg_id":2.5,"to":3})",
      R"({"data":null,"from":1,"msg_id":2,"to":true})",
      R"({"data":null,"from":1,"msg_id":2,"to":3,"send_time_us":-1})",
  };
  for (const char* text : texts) {
    EXPECT_THROW(json::parse(text).get<IpcPacket>(), json::exception) << text;
  }
}

// json's dump rejects the invalid byte with type_error, and ToWireBytes lets that exception
// through.
TEST(IpcPacketJson, InvalidUtf8CannotBeWritten) {
  IpcPacket p;
  p.data = std::string("bad \xFF byte");
  EXPECT_THROW(ipc::ToWireBytes(p), json::type_error);
}

// Only the given length is read, up to the first NUL. A length that ends before the NUL gives the
// same text, and null with length 0 gives an empty string.
TEST(IpcPacketJson, WireTextStopsAtFirstNul) {
  const char bytes[] = {'{', '}', '\0', 'x', 'y'};
  EXPECT_EQ(ipc::WireText(bytes, sizeof bytes), "{}");
  EXPECT_EQ(ipc::WireText(bytes, 2), "{}");
  EXPECT_EQ(ipc::WireText(nullptr, 0), "");
}
