/*
 * Encodes and decodes the analytics records field by field through the tag codec. Each WriteTo and
 * ReadFrom chains its field calls through rc, so the first code other than kKelOk skips the
 * remaining fields and is returned. The tag numbers on the two sides must match. Each read states
 * whether its tag is required or optional. PacketEnvelope::Decode reads in two passes: first the
 * outer fields after the 4-byte length prefix, then the byte list at tag 7 as a map from text to
 * bytes.
 */
#include "report/package_structures.h"

namespace report {
namespace {

// Passed as the last argument of the Read calls, so each line shows whether its tag may be absent.
constexpr bool kRequired = true;
constexpr bool kOptional = false;
// Size of the big-endian prefix that Decode skips before the fields and turns into length last.
constexpr std::size_t kEnvelopeLengthBytes = 4;

}  // namespace

namespace event {

// Tags 0 to 10 are all written, the spare fields with their default values.
int EventRecord::WriteTo(TagWriter& w) const {
  int rc = WriteString(w, spare0.view(), 0);
  if (rc == kKelOk) rc = WriteString(w, spare1.view(), 1);
  if (rc == kKelOk) rc = WriteString(w, spare2.view(), 2);
  if (rc == kKelOk) rc = WriteString(w, event_code.view(), 3);
  if (rc == kKelOk) rc = WriteInt32(w, spare4, 4);
  if (rc == kKelOk) rc = WriteMap(w, params, 5);
  if (rc == kKelOk) rc = WriteByteList(w, spare6.view(), 6);
  if (rc == kKelOk) rc = WriteInt64(w, event_time, 7);
  // The bool goes out as the char 1 or 0.
  if (rc == kKelOk) rc = WriteChar(w, spare8 ? 1 : 0, 8);
  if (rc == kKelOk) rc = WriteInt32(w, spare9, 9);
  if (rc == kKelOk) rc = WriteString(w, spare10.view(), 10);
  return rc;
}

int EventRecord::ReadFrom(TagReader& r) {
  // flag starts from spare8's current value, and spare8 is set from flag only after a successful
  // read.
  std::int8_t flag = spare8 ? 1 : 0;
  int rc = ReadString(r, spare0, 0, kOptional);
  if (rc == kKelOk) rc = ReadString(r, spare1, 1, kOptional);
  if (rc == kKelOk) rc = ReadString(r, spare2, 2, kOptional);
  if (rc == kKelOk) rc = ReadString(r, event_code, 3, kRequired);
  if (rc == kKelOk) rc = ReadInt32(r, spare4, 4, kOptional);
  if (rc == kKelOk) rc = ReadMap(r, params, 5, kOptional);
  // Tag 6 is not read: the search for tag 7 skips it.
  if (rc == kKelOk) rc = ReadInt64(r, event_time, 7, kRequired);
  if (rc == kKelOk) rc = ReadChar(r, flag, 8, kOptional);
  if (rc == kKelOk) spare8 = flag != 0;
  if (rc == kKelOk) rc = ReadShort(r, spare9, 9, kOptional);
  if (rc == kKelOk) rc = ReadString(r, spare10, 10, kOptional);
  return rc;
}

}  // namespace event

namespace common {

int RequestPackage::WriteTo(TagWriter& w) const {
  int rc = WriteInt32(w, kind, 0);
  if (rc == kKelOk) rc = WriteString(w, app_key.view(), 1);
  if (rc == kKelOk) rc = WriteString(w, spare2.view(), 2);
  if (rc == kKelOk) rc = WriteString(w, sdk_version.view(), 3);
  if (rc == kKelOk) rc = WriteHead(w, KelType::kList, 4);
  // The events list is written by hand. First comes a list head at tag 4, then its count as an
  // int32 at tag 0, then each element's stored bytes unchanged, since each already holds a
  // complete encoded structure.
  if (rc == kKelOk) rc = WriteInt32(w, static_cast<std::int32_t>(events.count()), 0);
  for (std::uint32_t i = 0; rc == kKelOk && i < events.count(); ++i) rc = WriteBytes(w, events.element(i));
  if (rc == kKelOk) rc = WriteString(w, spare5.view(), 5);
  if (rc == kKelOk) rc = WriteMap(w, extra, 6);
  if (rc == kKelOk) rc = WriteString(w, spare7.view(), 7);
  if (rc == kKelOk) rc = WriteString(w, spare8.view(), 8);
  if (rc == kKelOk) rc = WriteString(w, spare9.view(), 9);
  if (rc == kKelOk) rc = WriteString(w, platform.view(), 10);
  return rc;
}

int RequestPackage::ReadFrom(TagReader& r) {
  // When reading, tags 0 to 4 are required and the rest are optional.
  int rc = ReadInt32(r, kind, 0, kRequired);
  if (rc == kKelOk) rc = ReadString(r, app_key, 1, kRequired);
  if (rc == kKelOk) rc = ReadString(r, spare2, 2, kRequired);
  if (rc == kKelOk) rc = ReadString(r, sdk_version, 3, kRequired);
  if (rc == kKelOk) rc = ReadList(r, events, 4, kRequired);
  if (rc == kKelOk) rc = ReadString(r, spare5, 5, kOptional);
  if (rc == kKelOk) rc = ReadMap(r, extra, 6, kOptional);
  if (rc == kKelOk) rc = ReadString(r, spare7, 7, kOptional);
  if (rc == kKelOk) rc = ReadString(r, spare8, 8, kOptional);
  if (rc == kKelOk) rc = ReadString(r, spare9, 9, kOptional);
  if (rc == kKelOk) rc = ReadString(r, platform, 10, kOptional);
  return rc;
}

int ResponsePackage::WriteTo(TagWriter& w) const {
  // Only the low 8 bits are written. -1 becomes 0xFF, which as an int8 is -1 again, so the
  // rejected verdict keeps its value; 300 would go out as 44.
  int rc = WriteChar(w, static_cast<std::int8_t>(result & 0xFF), 0);
  if (rc == kKelOk) rc = WriteString(w, text1.view(), 1);
  if (rc == kKelOk) rc = WriteInt64(w, number2, 2);
  if (rc == kKelOk) rc = WriteString(w, text3.view(), 3);
  return rc;
}

int ResponsePackage::ReadFrom(TagReader& r) {
  int rc = ReadInt32(r, result, 0, kRequired);
  if (rc == kKelOk) rc = ReadString(r, text1, 1, kRequired);
  if (rc == kKelOk) rc = ReadInt64(r, number2, 2, kRequired);
  if (rc == kKelOk) rc = ReadString(r, text3, 3, kRequired);
  return rc;
}

int SocketRequestPackage::WriteTo(TagWriter& w) const {
  int rc = WriteMap(w, attributes, 0);
  if (rc == kKelOk) rc = WriteByteList(w, body.view(), 1);
  return rc;
}

int SocketRequestPackage::ReadFrom(TagReader& r) {
  int rc = ReadMap(r, attributes, 0, kRequired);
  if (rc == kKelOk) rc = ReadByteList(r, body, 1, kRequired);
  return rc;
}

int SocketResponsePackage::WriteTo(TagWriter& w) const {
  int rc = WriteInt32(w, code, 0);
  if (rc == kKelOk) rc = WriteMap(w, attributes, 1);
  if (rc == kKelOk) rc = WriteByteList(w, body.view(), 2);
  // Tag 3 is left out when text is empty, which ReadFrom accepts because it reads tag 3 as
  // optional.
  if (rc == kKelOk && !text.empty()) rc = WriteString(w, text.view(), 3);
  return rc;
}

int SocketResponsePackage::ReadFrom(TagReader& r) {
  int rc = ReadInt32(r, code, 0, kRequired);
  if (rc == kKelOk) rc = ReadMap(r, attributes, 1, kRequired);
  if (rc == kKelOk) rc = ReadByteList(r, body, 2, kRequired);
  if (rc == kKelOk) rc = ReadString(r, text, 3, kOptional);
  return rc;
}

}  // namespace common

int PacketEnvelope::Decode(std::string_view bytes) {
  // Fewer than 4 bytes cannot hold the length prefix.
  if (bytes.size() < kEnvelopeLengthBytes) return kKelMalformed;
  TagReader r;
  // Fields are read after the prefix; the prefix is not checked against the remaining size.
  int rc = r.SetBuffer(bytes.substr(kEnvelopeLengthBytes));
  if (rc == kKelOk) rc = ReadShort(r, version, 1, kRequired);
  if (rc == kKelOk) rc = ReadChar(r, kind, 2, kOptional);
  if (rc == kKelOk) rc = ReadInt32(r, number3, 3, kOptional);
  if (rc == kKelOk) rc = ReadInt32(r, number4, 4, kRequired);
  if (rc == kKelOk) rc = ReadString(r, name5, 5, kRequired);
  if (rc == kKelOk) rc = ReadString(r, name6, 6, kRequired);
  if (rc == kKelOk) rc = ReadByteList(r, body, 7, kRequired);
  if (rc == kKelOk) rc = ReadInt32(r, number8, 8, kOptional);
  if (rc == kKelOk) rc = ReadMap(r, map9, 9, kOptional);
  if (rc == kKelOk) rc = ReadMap(r, map10, 10, kOptional);
  // When an outer field fails, Decode returns before data or length is touched.
  if (rc != kKelOk) return rc;

  // The same reader is pointed at the tag 7 bytes for the second pass.
  rc = r.SetBuffer(body.view());
  if (rc != kKelOk) return rc;
  // Emptied so that a reused envelope does not keep entries from an earlier body.
  data.Clear();
  rc = ReadBytesMap(r, data, 0, kOptional);
  length = 0;
  // Big-endian: bytes 00 00 01 02 give 258. length is filled even when the map read has failed.
  for (std::size_t i = 0; i < kEnvelopeLengthBytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
  return rc;
}

}  // namespace report
