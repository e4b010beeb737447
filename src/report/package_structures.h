#pragma once
// The structures of the analytics wire: what goes out (an event inside a
// request inside the socket package) and what comes back (the socket reply,
// whose body decrypts to an envelope whose "detail" entry holds the
// server's verdict). Each is a plain record that owns its fields; WriteTo
// writes the fields in ascending tag order, ReadFrom reads them the same
// way, and both stop at the first failing field with its code (kel_codec.h).
// A record is used by one thread at a time.
#include <cstdint>
#include <string_view>

#include "report/kel_codec.h"

namespace report {
namespace event {

// One reported event. The members named spare* travel with fixed values.
struct EventRecord final : KelStruct {
  ByteString spare0, spare1, spare2;  // tags 0-2
  ByteString event_code;              // tag 3, required
  std::int32_t spare4 = 0;            // tag 4
  StringMap params{"string"};         // tag 5, in the order added
  ByteString spare6;                  // tag 6, a byte list; never read
  std::int64_t event_time = 0;        // tag 7, required; ms since 1970
  bool spare8 = true;                 // tag 8
  std::int16_t spare9 = 1;            // tag 9
  ByteString spare10;                 // tag 10

  const char* ClassName() const override { return "event.EventRecord"; }
  int WriteTo(TagWriter& w) const override;
  int ReadFrom(TagReader& r) override;
};

}  // namespace event

namespace common {

// The request that carries the events.
struct RequestPackage final : KelStruct {
  std::int32_t kind = 0;                    // tag 0
  ByteString app_key;                       // tag 1
  ByteString spare2;                        // tag 2
  ByteString sdk_version;                   // tag 3
  EncodedArray events{"event.EventRecord"};  // tag 4, complete encoded structure fields
  ByteString spare5;                        // tag 5
  StringMap extra{"string"};                // tag 6
  ByteString spare7, spare8, spare9;        // tags 7-9
  ByteString platform;                      // tag 10

  const char* ClassName() const override { return "common.RequestPackage"; }
  int WriteTo(TagWriter& w) const override;
  int ReadFrom(TagReader& r) override;
};

// The server's verdict on one request: result -1 means rejected.
struct ResponsePackage final : KelStruct {
  std::int32_t result = 0;  // tag 0; written as its low 8 bits
  ByteString text1;         // tag 1
  std::int64_t number2 = 0;  // tag 2
  ByteString text3;         // tag 3

  const char* ClassName() const override { return "common.ResponsePackage"; }
  int WriteTo(TagWriter& w) const override;
  int ReadFrom(TagReader& r) override;
};

// What travels on the socket towards the collector.
struct SocketRequestPackage final : KelStruct {
  StringMap attributes{"string"};  // tag 0
  ByteString body;                 // tag 1, the encrypted request

  const char* ClassName() const override { return "common.SocketRequestPackage"; }
  int WriteTo(TagWriter& w) const override;
  int ReadFrom(TagReader& r) override;
};

// What comes back on the socket. Only `body` is used.
struct SocketResponsePackage final : KelStruct {
  std::int32_t code = 0;           // tag 0
  StringMap attributes{"string"};  // tag 1, entries as complete encoded fields
  ByteString body;                 // tag 2
  ByteString text;                 // tag 3, optional; written only when not empty

  const char* ClassName() const override { return "common.SocketResponsePackage"; }
  int WriteTo(TagWriter& w) const override;
  int ReadFrom(TagReader& r) override;
};

}  // namespace common

// The decrypted reply: a 4-byte big-endian length, then a field run whose
// byte list at tag 7 holds a map from text to bytes. Decode only.
struct PacketEnvelope {
  std::uint32_t length = 0;  // stored, never compared
  std::int16_t version = 2;  // tag 1
  std::int8_t kind = 0;      // tag 2
  std::int32_t number3 = 0;  // tag 3
  std::int32_t number4 = 0;  // tag 4
  ByteString name5, name6;   // tags 5, 6
  ByteString body;           // tag 7
  std::int32_t number8 = 0;  // tag 8
  StringMap map9{"string"};  // tag 9
  StringMap map10{"string"};  // tag 10
  StringMap data{"map<string,list<char>>"};  // decoded from `body`

  // Fills the record from `bytes`. kKelMalformed for fewer than 4 bytes;
  // otherwise the first failing field's code. `data` is emptied first; a
  // body without the map leaves it empty and succeeds.
  [[nodiscard]] int Decode(std::string_view bytes);
};

}  // namespace report
