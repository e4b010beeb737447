#pragma once
// One analytics event to the bytes the TCP uploader sends, and the
// collector's reply back to its verdict.
//
// Frame on the socket (both directions):
//   2 bytes   total length L, big-endian (payload + 4)
//   L - 4     payload: a common.SocketRequestPackage / SocketResponsePackage
//   2 bytes   0D 0A
//
// Threads: any thread may encode or decode at any time; calls share only the
// session keys (package_crypto.h). Nothing here logs except a refused
// frame; nothing throws.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/kel_codec.h"
#include "report/package_structures.h"

namespace report {

inline constexpr char kSdkVersion[] = "1.1.2.4";
inline constexpr char kSdkPlatform[] = "win";
inline constexpr std::int32_t kRequestKind = 2;
inline constexpr std::size_t kFrameOverheadBytes = 4;
inline constexpr std::size_t kMaxFrameBytes = 0xFFFF;  // the length field's limit
// The collector's verdict that rejects a request.
inline constexpr std::int32_t kResultRejected = -1;

// Parameters in ascending byte-wise key order.
using EventParams = std::map<std::string, std::string>;

// The whole frame for one event into `out`. False, `out` unchanged, when the
// event code is empty, a step fails, or the frame would not fit the 16-bit
// length field (logged). The event code is taken up to its first zero byte.
[[nodiscard]] bool EncodeEventPackage(std::string_view event_code, const EventParams& params, std::string& out);

// The request around one event: kind 2, the SDK's application key in
// effect, version "1.1.2.4", platform "win"; nothing on failure.
std::unique_ptr<common::RequestPackage> BuildRequestPackage(std::string_view event_code, const EventParams& params);
void FillRequestPackageHeader(common::RequestPackage& request);
// The request's fields alone (no structure wrapper); nothing on failure.
std::optional<ByteString> SerializeRequestPackage(const common::RequestPackage& request);
// The socket package with its seven attributes and `cipher` as body.
std::unique_ptr<common::SocketRequestPackage> BuildSocketRequestPackage(const ByteString& cipher);
// Length, payload, CR LF; nothing when writing fails or the frame would
// exceed kMaxFrameBytes.
std::optional<ByteString> FrameSocketRequest(const common::SocketRequestPackage& package);

// "event_time" of the parameters when it reads as a decimal 64-bit integer
// (leading blanks and a sign allowed, digits up to the first other
// character), otherwise the system clock, in ms since 1970.
std::int64_t GetEventTime(const EventParams& params);

// CR and LF become a blank; & + = | become %26 %2B %3D %7C; everything else,
// '%' included, stays (the collector unescapes exactly these). The value
// ends at its first zero byte.
std::string EscapeParamValue(std::string_view value);

// The reply frame's payload (its first and last two bytes are dropped
// unread); nothing when it is shorter than 4 bytes or cannot be decoded.
std::unique_ptr<common::SocketResponsePackage> DecodeSocketResponse(std::string_view frame);
// The verdict inside a reply body: decrypt, envelope, "detail" entry;
// nothing when any step fails.
std::unique_ptr<common::ResponsePackage> DecodeResponsePackage(const ByteString& body);

}  // namespace report
