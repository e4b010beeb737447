/*
 * Tests the tag-encoded structures against fixed byte sequences: the event record, the request
 * package around it, the response and socket response packages, and the packet envelope with its
 * data map. Each case either writes a structure with TagWriter and compares the hex, or reads
 * hand-built bytes with TagReader and checks fields, defaults and the errors for missing required
 * tags. kEnvStatusEvent is the reference encoding of EnvStatus(), and other cases derive their
 * bytes by replacing one field in it.
 */
#include "report/package_structures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "report/hex.h"

namespace report {
namespace {

using test_hex::Hex;
using test_hex::Unhex;

// The 41-byte reference encoding of EnvStatus(); the spaces are only for reading.
constexpr char kEnvStatusEvent[] =
    "0A 06 00 16 00 26 00 36 0A 65 6E 76 5F 73 74 61 74 75 73 4C 58 0C 6D 00 0C 73 00 00 01 00 00 00 00 00 80 01 90 01 "
    "A6 00 0B";

// Strips spaces so spaced hex can be compared with Hex output.
std::string NoBlanks(std::string hex) {
  std::erase(hex, ' ');
  return hex;
}

// Only the event code and a time of 2^40 are set; every other field keeps its default.
event::EventRecord EnvStatus() {
  event::EventRecord e;
  EXPECT_EQ(e.event_code.Assign(std::string_view("env_status")), kKelOk);
  e.event_time = int64_t{1} << 40;
  return e;
}

TEST(EventRecord, EncodesTheKnownEvent) {
  TagWriter w;
  ASSERT_EQ(WriteStruct(w, EnvStatus()), kKelOk);
  EXPECT_EQ(w.buffer().length(), 41u);
  EXPECT_EQ(Hex(w.buffer().view()), NoBlanks(kEnvStatusEvent));
}

// Adding one parameter replaces only the bytes of tag 5, the empty map, with a map holding "state"
// and "1"; every other byte stays the same.
TEST(EventRecord, OneParameterChangesOnlyTag5) {
  event::EventRecord e = EnvStatus();
  ASSERT_EQ(e.params.Append("state", "1"), kKelOk);
  TagWriter w;
  ASSERT_EQ(WriteStruct(w, e), kKelOk);
  std::string expected = NoBlanks(kEnvStatusEvent);
  const std::string from = "580C", to = NoBlanks("58 00 01 06 05 73 74 61 74 65 16 01 31");
  expected.replace(expected.find(from), from.size(), to);
  EXPECT_EQ(Hex(w.buffer().view()), expected);
}

TEST(EventRecord, ReadsBackAndSkipsTag6) {
  // The known event with a non-empty byte list at tag 6.
  std::string hex = NoBlanks(kEnvStatusEvent);
  // Tag 6 now holds two bytes, which reading must skip, leaving spare6 empty.
  hex.replace(hex.find("6D000C"), 6, "6D000002AABB");
  TagReader r;
  ASSERT_EQ(r.SetBuffer(Unhex(hex)), kKelOk);
  event::EventRecord e;
  ASSERT_EQ(ReadStruct(r, e, 0, true), kKelOk);
  EXPECT_EQ(e.event_code.view(), "env_status");
  EXPECT_EQ(e.event_time, int64_t{1} << 40);
  EXPECT_TRUE(e.spare6.empty());
  EXPECT_TRUE(e.spare8);
  EXPECT_EQ(e.spare9, 1);
}

TEST(EventRecord, RequiredAndOptionalTags) {
  // Only tags 3 and 7: reads, defaults kept.
  TagReader minimal;
  // Only tags 3 and 7 are present; the read succeeds and the other fields keep their defaults.
  ASSERT_EQ(minimal.SetBuffer(Unhex("3601 78 7001")), kKelOk);
  event::EventRecord e;
  EXPECT_EQ(e.ReadFrom(minimal), kKelOk);
  EXPECT_EQ(e.event_code.view(), "x");
  EXPECT_EQ(e.event_time, 1);
  EXPECT_TRUE(e.spare8);
  EXPECT_EQ(e.spare9, 1);
  // Without either of the two required tags the read fails as malformed, and rfind at 0 checks
  // that the error text starts with the message.
  for (const char* hex : {"7001", "360178"}) {
    TagReader r;
    ASSERT_EQ(r.SetBuffer(Unhex(hex)), kKelOk);
    event::EventRecord missing;
    EXPECT_EQ(missing.ReadFrom(r), kKelMalformed) << hex;
    EXPECT_EQ(r.error_text().rfind("require field not exist", 0), 0u) << r.error_text();
  }
}

TEST(RequestPackage, EncodesAroundTheEvent) {
  common::RequestPackage request;
  request.kind = 2;
  ASSERT_EQ(request.app_key.Assign(std::string_view("K7BR5PG6WGU0MJ2V")), kKelOk);
  ASSERT_EQ(request.sdk_version.Assign(std::string_view("1.1.2.4")), kKelOk);
  ASSERT_EQ(request.platform.Assign(std::string_view("win")), kKelOk);
  TagWriter event;
  ASSERT_EQ(WriteStruct(event, EnvStatus()), kKelOk);
  // The event is appended as already-encoded bytes, and it appears unchanged between the fixed
  // fields and the tail, which ends with the platform.
  ASSERT_EQ(request.events.Append(event.buffer().view()), kKelOk);
  TagWriter w;
  ASSERT_EQ(request.WriteTo(w), kKelOk);
  const std::string expected = "0002" "1610" + Hex("K7BR5PG6WGU0MJ2V") + "2600" "3607" + Hex("1.1.2.4") +
                               "490001" + NoBlanks(kEnvStatusEvent) +
                               NoBlanks("56 00 68 0C 76 00 86 00 96 00 A6 03 77 69 6E");
  EXPECT_EQ(Hex(w.buffer().view()), expected);

  TagReader r;
  ASSERT_EQ(r.SetBuffer(w.buffer().view()), kKelOk);
  common::RequestPackage back;
  ASSERT_EQ(back.ReadFrom(r), kKelOk);
  EXPECT_EQ(back.kind, 2);
  ASSERT_EQ(back.events.count(), 1u);
  EXPECT_EQ(Hex(back.events.element(0)), NoBlanks(kEnvStatusEvent));
  EXPECT_EQ(back.platform.view(), "win");
}

// The result is read from a 1-, 2- or 4-byte signed form, or from the zero form; the preset 77
// shows that ReadFrom overwrites it.
TEST(ResponsePackage, ResultInEveryIntegerForm) {
  struct Case {
    const char* result_field;
    int32_t result;
  };
  for (const Case& c : {Case{"00FF", -1}, Case{"01FFFF", -1}, Case{"02FFFFFFFF", -1}, Case{"0C", 0},
                        Case{"0001", 1}}) {
    TagReader r;
    ASSERT_EQ(r.SetBuffer(Unhex(std::string(c.result_field) + "1600 2C 3600")), kKelOk);
    common::ResponsePackage p;
    p.result = 77;
    ASSERT_EQ(p.ReadFrom(r), kKelOk) << c.result_field;
    EXPECT_EQ(p.result, c.result) << c.result_field;
  }
  common::ResponsePackage rejected;
  rejected.result = -1;
  TagWriter w;
  ASSERT_EQ(rejected.WriteTo(w), kKelOk);
  // Writing -1 picks the shortest form, the same bytes as the first case read.
  EXPECT_EQ(Hex(w.buffer().view()), "00FF16002C3600");
}

TEST(SocketResponsePackage, TextIsOptionalBodyIsNot) {
  common::SocketResponsePackage p;
  p.code = 0;
  ASSERT_EQ(p.body.Assign(std::string_view("\x01\x02", 2)), kKelOk);
  TagWriter w;
  ASSERT_EQ(p.WriteTo(w), kKelOk);
  EXPECT_EQ(Hex(w.buffer().view()), "0C180C2D0000020102");
  TagReader r;
  ASSERT_EQ(r.SetBuffer(w.buffer().view()), kKelOk);
  common::SocketResponsePackage back;
  EXPECT_EQ(back.ReadFrom(r), kKelOk);
  EXPECT_EQ(Hex(back.body.view()), "0102");

  TagReader no_body;
  ASSERT_EQ(no_body.SetBuffer(Unhex("0C180C")), kKelOk);
  common::SocketResponsePackage fails;
  EXPECT_EQ(fails.ReadFrom(no_body), kKelMalformed);
}

// An envelope: the 4-byte length, then tags 1, 4, 5, 6 and the body at 7.
std::string Envelope(const std::string& body) {
  // Tags 1, 4, 5 and 6, then the header of tag 7, which one length byte follows, so the body must
  // stay under 256 bytes.
  std::string fields = Unhex("1002 4C 5600 6600 7D0000");
  fields.push_back(static_cast<char>(body.size()));
  fields += body;
  // The length prefix is always 42, whatever the body; DecodesTheDataMap reads it back.
  return std::string("\x00\x00\x00\x2A", 4) + fields;
}

TEST(PacketEnvelope, DecodesTheDataMap) {
  // An encoded response package, used as the first map value.
  const std::string detail = Unhex("0A 00FF 1600 2C 3600 0B");
  std::string body = Unhex("080002");
  // Both entries use the key "detail"; Find must return the first value, not "x".
  for (const char* value : {"first", "second"}) {
    body += Unhex("0606") + "detail" + Unhex("1D0000");
    const std::string v = std::string(value) == "first" ? detail : "x";
    body.push_back(static_cast<char>(v.size()));
    body += v;
  }
  PacketEnvelope envelope;
  ASSERT_EQ(envelope.Decode(Envelope(body)), kKelOk);
  EXPECT_EQ(envelope.length, 42u);
  ASSERT_EQ(envelope.data.size(), 2u);
  std::string_view found;
  ASSERT_TRUE(envelope.data.Find("detail", &found));
  EXPECT_EQ(found, detail);
}

TEST(PacketEnvelope, ShortEmptyAndMissingMaps) {
  PacketEnvelope tiny;
  // Three bytes cannot even hold the four-byte length.
  EXPECT_EQ(tiny.Decode(std::string("\x00\x00\x01", 3)), kKelMalformed);
  PacketEnvelope empty_map;
  // An empty map and an empty body both decode with no entries, while an envelope without tag 7 is
  // malformed.
  EXPECT_EQ(empty_map.Decode(Envelope(Unhex("080C"))), kKelOk);
  EXPECT_EQ(empty_map.data.size(), 0u);
  PacketEnvelope no_map;
  EXPECT_EQ(no_map.Decode(Envelope("")), kKelOk);
  EXPECT_EQ(no_map.data.size(), 0u);
  PacketEnvelope no_body;
  EXPECT_EQ(no_body.Decode(std::string(4, '\0') + Unhex("1002 4C 5600 6600")), kKelMalformed);
}

}  // namespace
}  // namespace report
