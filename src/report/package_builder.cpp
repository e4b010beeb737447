/*
 * Turns one analytics event into the framed bytes sent to the collector, and unpacks the
 * collector's reply. EncodeEventPackage runs the outgoing chain in a fixed order.
 * BuildRequestPackage encodes the event record and wraps it in a request, and
 * SerializeRequestPackage writes the request's fields. EncryptPackage then compresses and
 * enciphers them, BuildSocketRequestPackage puts the cipher behind the attribute map, and
 * FrameSocketRequest adds the length prefix and CR LF. Replies go the other way:
 * DecodeSocketResponse strips the frame and reads the socket package, and DecodeResponsePackage
 * decrypts its body and reads the verdict from the envelope's detail entry. The wrapped-key
 * attribute and EncryptPackage both read the process's keys through GetSessionKeys.
 */
#include "report/package_builder.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/logger.h"
#include "report/package_crypto.h"
#include "report/virelo_config.h"

namespace report {
namespace {

// GetEventTime looks this key up in the parameters, but the entry is still sent as an ordinary
// parameter as well.
constexpr char kEventTimeKey[] = "event_time";
// Key of the envelope map entry whose bytes DecodeResponsePackage reads as the response structure.
constexpr char kDetailKey[] = "detail";
// Written after the payload; these two bytes and the two length bytes make up kFrameOverheadBytes.
constexpr char kFrameEnd[] = "\r\n";

// The socket package's attributes, in the order the collector reads them;
// the session key's wrapped form goes in at "vir_key".
constexpr const char* kWrappedKeyAttribute = "vir_key";
struct Attribute {
  const char* key;
  const char* value;  // null: the wrapped session key
};
// BuildSocketRequestPackage appends these in array order, and one failing append drops the whole
// package.
constexpr Attribute kSocketAttributes[] = {
    {"sdk_platform", "2"},  {"encr_type", "rsapost"}, {"version", "v2"},    {"cmd", "request_v2"},
    {kWrappedKeyAttribute, nullptr}, {"kel_version", "3.0"}, {"TYPE_COMPRESS", "2"},
};

// Parameter bytes the collector splits on, and what they become.
struct Escape {
  char byte;
  const char* replacement;
};
// Searched in full for each input byte; each byte appears once, so at most one replacement
// matches.
constexpr Escape kEscapes[] = {
    {'\r', " "}, {'\n', " "}, {'&', "%26"}, {'+', "%2B"}, {'=', "%3D"}, {'|', "%7C"},
};

// The one place that reports a frame too long for its length field.
void LogOversizedFrame(std::size_t frame_bytes) {
  LogFormat("analytics frame of {} bytes exceeds the 16-bit length field; event dropped")(frame_bytes);
}

}  // namespace

std::string EscapeParamValue(std::string_view value) {
  // When there is no zero byte, find returns npos and substr keeps the whole view.
  value = value.substr(0, value.find('\0'));
  std::string out;
  // The output is at least as long as the input, because escapes only lengthen it: "a&b\n" becomes
  // "a%26b ", 6 bytes from 4.
  out.reserve(value.size());
  for (char c : value) {
    const char* replacement = nullptr;
    for (const auto& escape : kEscapes) {
      if (escape.byte == c) replacement = escape.replacement;
    }
    if (replacement) {
      out += replacement;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::int64_t GetEventTime(const EventParams& params) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto found = params.find(kEventTimeKey);
  if (found == params.end()) return now;
  const char* text = found->second.c_str();
  char* end = nullptr;
  // Cleared so that an ERANGE seen below can only come from this strtoll call.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // A text with no digits, such as "abc", falls back to the clock, and so does a value beyond 64
  // bits, such as twenty nines. "123abc" gives 123 because trailing text is not checked.
  if (end == text || errno == ERANGE) return now;
  return value;
}

void FillRequestPackageHeader(common::RequestPackage& request) {
  request.kind = kRequestKind;
  (void)request.app_key.Assign(report::StoredVireloConfig().app_key);
  (void)request.sdk_version.Assign(std::string_view(kSdkVersion));
  (void)request.platform.Assign(std::string_view(kSdkPlatform));
}

std::unique_ptr<common::RequestPackage> BuildRequestPackage(std::string_view event_code, const EventParams& params) {
  event::EventRecord record;
  // The code is cut at its first zero byte, as parameter values are; a failing assign drops the
  // whole request.
  if (record.event_code.Assign(event_code.substr(0, event_code.find('\0'))) != kKelOk) return nullptr;
  record.event_time = GetEventTime(params);
  // Parameters go in the map's ascending key order, each value escaped, event_time included.
  for (const auto& [key, value] : params) {
    if (record.params.Append(key, EscapeParamValue(value)) != kKelOk) return nullptr;
  }
  TagWriter writer;
  // The record is encoded on its own here, and its bytes become one element of the request's
  // events list.
  if (WriteStruct(writer, record) != kKelOk) return nullptr;

  auto request = std::make_unique<common::RequestPackage>();
  FillRequestPackageHeader(*request);
  if (request->events.Append(writer.buffer().view()) != kKelOk) return nullptr;
  return request;
}

std::optional<ByteString> SerializeRequestPackage(const common::RequestPackage& request) {
  TagWriter writer;
  if (request.WriteTo(writer) != kKelOk) return std::nullopt;
  return std::move(writer.buffer());
}

std::unique_ptr<common::SocketRequestPackage> BuildSocketRequestPackage(const ByteString& cipher) {
  auto package = std::make_unique<common::SocketRequestPackage>();
  // Read once, so every attribute comes from the same key pair; a longer wrapped key is cut to
  // kWrappedSessionKeyChars.
  const std::string& wrapped = GetSessionKeys().wrapped_key;
  for (const auto& attribute : kSocketAttributes) {
    const std::string_view value =
        attribute.value ? std::string_view(attribute.value)
                        : std::string_view(wrapped).substr(0, kWrappedSessionKeyChars);
    if (package->attributes.Append(attribute.key, value) != kKelOk) return nullptr;
  }
  if (package->body.Assign(cipher.view()) != kKelOk) return nullptr;
  return package;
}

std::optional<ByteString> FrameSocketRequest(const common::SocketRequestPackage& package) {
  TagWriter writer;
  if (package.WriteTo(writer) != kKelOk) return std::nullopt;
  // The length field counts the whole frame. A 100-byte payload gives 104, written as bytes 0x00
  // 0x68, and the frame is 2 + 100 + 2 = 104 bytes long.
  const std::size_t frame_bytes = writer.buffer().length() + kFrameOverheadBytes;
  // 65535 is the largest total, so at most 65531 payload bytes fit.
  if (frame_bytes > kMaxFrameBytes) {
    LogOversizedFrame(frame_bytes);
    return std::nullopt;
  }
  const char length[2] = {static_cast<char>(frame_bytes >> 8), static_cast<char>(frame_bytes & 0xFF)};
  ByteString frame;
  // Any failing reserve or append drops the frame.
  if (frame.Reserve(frame_bytes) != kKelOk || frame.Append(length, 2) != kKelOk ||
      frame.Append(writer.buffer().data(), writer.buffer().length()) != kKelOk ||
      frame.Append(kFrameEnd, 2) != kKelOk) {
    return std::nullopt;
  }
  return frame;
}

bool EncodeEventPackage(std::string_view event_code, const EventParams& params, std::string& out) {
  // An empty code is refused before any encoding or encryption is done.
  if (event_code.empty()) return false;
  const auto request = BuildRequestPackage(event_code, params);
  if (!request) return false;
  const auto plain = SerializeRequestPackage(*request);
  if (!plain) return false;
  const auto cipher = EncryptPackage(*plain);
  if (!cipher) return false;
  const auto package = BuildSocketRequestPackage(*cipher);
  if (!package) return false;
  const auto frame = FrameSocketRequest(*package);
  if (!frame) return false;
  out.assign(frame->data(), frame->length());
  return true;
}

std::unique_ptr<common::SocketResponsePackage> DecodeSocketResponse(std::string_view frame) {
  // Four bytes cover the length prefix and the trailing CR LF; the prefix's value is not compared
  // with the frame size.
  if (frame.size() < kFrameOverheadBytes) return nullptr;
  auto package = std::make_unique<common::SocketResponsePackage>();
  TagReader reader;
  // For a 10-byte frame this reads bytes 2 to 7, dropping two bytes at the front and two at the
  // back.
  if (reader.SetBuffer(frame.substr(2, frame.size() - kFrameOverheadBytes)) != kKelOk) return nullptr;
  if (package->ReadFrom(reader) != kKelOk) return nullptr;
  return package;
}

std::unique_ptr<common::ResponsePackage> DecodeResponsePackage(const ByteString& body) {
  const auto plain = DecryptPackage(body);
  if (!plain) return nullptr;
  PacketEnvelope envelope;
  if (envelope.Decode(plain->view()) != kKelOk) return nullptr;
  std::string_view detail;
  // A missing detail entry fails here, even though Decode succeeds with an empty map.
  if (!envelope.data.Find(kDetailKey, &detail)) return nullptr;
  TagReader reader;
  if (reader.SetBuffer(detail) != kKelOk) return nullptr;
  auto response = std::make_unique<common::ResponsePackage>();
  if (ReadStruct(reader, *response, 0, true) != kKelOk) return nullptr;
  return response;
}

}  // namespace report
