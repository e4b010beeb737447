#pragma once
// The analytics collector's tag/type encoding ("kel"): a run of fields, each
// a head (tag number and type code) and a body. Records that carry encoded
// data (ByteString, EncodedArray, StringMap, the stream TagWriter/TagReader)
// and the free functions that write and read fields.
//
// Every operation returns a code of KelResult and never throws: allocation
// failures come back as kKelInvalidArgument. Decode failures also leave a
// message (at most 31 characters) in the stream's error text and leave the
// stream's cursor where the failure happened.
//
// Threads: the codec has no shared state; one record is used by one thread
// at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace report {

enum KelResult : int {
  kKelOk = 0,
  kKelMalformed = -3,        // unexpected input; the stream's error text says why
  kKelInvalidArgument = -5,  // a length of 2^31 or more, or no memory
  kKelFieldAbsent = -6,      // only between LocateField and the readers
};

enum class KelType : std::uint8_t {
  kChar = 0,
  kShort = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat = 4,   // only ever skipped
  kDouble = 5,  // only ever skipped
  kShortString = 6,
  kLongString = 7,
  kMap = 8,
  kList = 9,
  kStructBegin = 10,
  kStructEnd = 11,
  kZero = 12,
  kByteList = 13,
};

// Longest text a reader accepts in a LongString.
inline constexpr std::uint32_t kMaxKelStringBytes = 104857600;
// Records never grow to 2^31 bytes or more.
inline constexpr std::uint64_t kMaxKelRecordBytes = 0x7FFFFFFF;
// Error texts keep this many characters.
inline constexpr std::size_t kKelErrorTextChars = 31;

// A growable byte buffer. Owns its bytes; a NUL byte always follows them
// (not counted), so the content can be handed on as a C string.
class ByteString {
 public:
  const char* data() const { return bytes_.c_str(); }
  std::uint32_t length() const { return static_cast<std::uint32_t>(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }

  // Room for `n` bytes of content. kKelInvalidArgument when `n` is too large
  // or memory runs out (the content is then unchanged).
  [[nodiscard]] int Reserve(std::uint64_t n);
  // The content becomes the `n` bytes; on failure it is unchanged.
  [[nodiscard]] int Assign(const void* bytes, std::uint64_t n);
  [[nodiscard]] int Assign(std::string_view bytes) { return Assign(bytes.data(), bytes.size()); }
  // Appends `n` bytes; on failure the content is unchanged.
  [[nodiscard]] int Append(const void* bytes, std::uint64_t n);
  void Clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

// An ordered list of opaque byte runs, back to back in one buffer. The type
// name describes the elements and never travels.
class EncodedArray {
 public:
  explicit EncodedArray(std::string type_name) : type_name_(std::move(type_name)) {}

  const std::string& type_name() const { return type_name_; }
  std::uint32_t count() const { return static_cast<std::uint32_t>(offsets_.size() - 1); }
  // Element `index` (< count()).
  std::string_view element(std::uint32_t index) const;

  // Appends one element. kKelInvalidArgument when the data would pass
  // 2^31 - 1 bytes or memory runs out; the array is then unchanged.
  [[nodiscard]] int Append(const void* bytes, std::uint64_t n);
  [[nodiscard]] int Append(std::string_view bytes) { return Append(bytes.data(), bytes.size()); }
  // Drops the last element (none: nothing).
  void RemoveLast();
  void Clear();

 private:
  std::string type_name_;
  std::vector<std::uint32_t> offsets_{0};  // count + 1 entries
  std::string data_;
};

// A map as two parallel arrays: keys (type "string") and values. Pairs keep
// the order they were added in; duplicates are kept.
class StringMap {
 public:
  explicit StringMap(std::string value_type_name) : keys_("string"), values_(std::move(value_type_name)) {}

  std::uint32_t size() const { return keys_.count(); }
  const EncodedArray& keys() const { return keys_; }
  const EncodedArray& values() const { return values_; }

  // Appends one pair; on failure the map is unchanged.
  [[nodiscard]] int Append(std::string_view key, std::string_view value);
  // The value of the first pair whose key has exactly these bytes; false
  // when there is none.
  [[nodiscard]] bool Find(std::string_view key, std::string_view* value) const;
  void Clear();

 private:
  EncodedArray keys_;
  EncodedArray values_;
};

// One stream record for both directions: writers append to the buffer,
// readers read at the cursor.
class TagStream {
 public:
  // The buffer becomes a copy of the bytes, the cursor goes to 0.
  [[nodiscard]] int SetBuffer(const void* bytes, std::uint64_t n);
  [[nodiscard]] int SetBuffer(std::string_view bytes) { return SetBuffer(bytes.data(), bytes.size()); }

  const ByteString& buffer() const { return buffer_; }
  ByteString& buffer() { return buffer_; }
  std::uint32_t cursor() const { return cursor_; }
  void set_cursor(std::uint32_t cursor) { cursor_ = cursor; }
  const std::string& error_text() const { return error_text_; }
  // printf-style; the text is cut to kKelErrorTextChars characters.
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetErrorText(std::string_view text) { error_text_ = text.substr(0, kKelErrorTextChars); }

  // The head most recently located (scratch shared by readers and writers).
  KelType head_type = KelType::kChar;
  std::uint8_t head_tag = 0;

 private:
  ByteString buffer_;
  std::uint32_t cursor_ = 0;
  std::string error_text_;
};
using TagWriter = TagStream;
using TagReader = TagStream;

// A package structure: its class name, and how it writes its fields to and
// reads them from a stream. readFrom leaves the fields read before a failure
// filled and the rest at their defaults.
class KelStruct {
 public:
  virtual ~KelStruct() = default;
  virtual const char* ClassName() const = 0;
  [[nodiscard]] virtual int WriteTo(TagWriter& writer) const = 0;
  [[nodiscard]] virtual int ReadFrom(TagReader& reader) = 0;
};

// Writers: append to the stream's buffer; 0, or kKelInvalidArgument when
// memory runs out or a length is 2^31 or more. A writer that fails part-way
// leaves what it already appended. Integers take the shortest type that
// holds the value (0 is a Zero head alone).
[[nodiscard]] int WriteHead(TagWriter& w, KelType type, std::uint8_t tag);
[[nodiscard]] int WriteChar(TagWriter& w, std::int8_t value, std::uint8_t tag);
[[nodiscard]] int WriteShort(TagWriter& w, std::int16_t value, std::uint8_t tag);
[[nodiscard]] int WriteInt32(TagWriter& w, std::int32_t value, std::uint8_t tag);
[[nodiscard]] int WriteInt64(TagWriter& w, std::int64_t value, std::uint8_t tag);
// ShortString up to 255 bytes, LongString from 256.
[[nodiscard]] int WriteString(TagWriter& w, std::string_view bytes, std::uint8_t tag);
// One byte below 256, four bytes from 256.
[[nodiscard]] int WriteLength(TagWriter& w, std::uint64_t n);
// The bytes as they are, no head (already encoded fields).
[[nodiscard]] int WriteBytes(TagWriter& w, std::string_view bytes);
// Each key at tag 0 and each value at tag 1 as text fields of their raw bytes.
[[nodiscard]] int WriteMap(TagWriter& w, const StringMap& map, std::uint8_t tag);
[[nodiscard]] int WriteByteList(TagWriter& w, std::string_view bytes, std::uint8_t tag);
// 0x0A, the structure's fields, 0x0B (always at tag 0).
[[nodiscard]] int WriteStruct(TagWriter& w, const KelStruct& structure);

// Readers: locate the field `tag` from the cursor forward (fields of lower
// tags are skipped on the way). An absent optional field gives 0 and leaves
// the destination untouched; an absent required one kKelMalformed.
[[nodiscard]] int ReadChar(TagReader& r, std::int8_t& out, std::uint8_t tag, bool required);
[[nodiscard]] int ReadShort(TagReader& r, std::int16_t& out, std::uint8_t tag, bool required);
[[nodiscard]] int ReadInt32(TagReader& r, std::int32_t& out, std::uint8_t tag, bool required);
[[nodiscard]] int ReadInt64(TagReader& r, std::int64_t& out, std::uint8_t tag, bool required);
// Replaces the content of `out`.
[[nodiscard]] int ReadString(TagReader& r, ByteString& out, std::uint8_t tag, bool required);
[[nodiscard]] int ReadByteList(TagReader& r, ByteString& out, std::uint8_t tag, bool required);
// Appends each key and value as its complete encoded field, head included.
[[nodiscard]] int ReadMap(TagReader& r, StringMap& out, std::uint8_t tag, bool required);
// Appends text keys and byte-list values as raw bytes.
[[nodiscard]] int ReadBytesMap(TagReader& r, StringMap& out, std::uint8_t tag, bool required);
// Appends each element as its complete encoded field, head included.
[[nodiscard]] int ReadList(TagReader& r, EncodedArray& out, std::uint8_t tag, bool required);
// Runs the structure's ReadFrom over the structure's inner bytes.
[[nodiscard]] int ReadStruct(TagReader& r, KelStruct& out, std::uint8_t tag, bool required);

// Stream navigation.
// The head at the cursor without moving: its type, tag and length (1 or 2).
[[nodiscard]] int PeekHead(TagReader& r, std::uint8_t& type, std::uint8_t& tag, std::uint32_t& head_length);
// Copies `n` bytes that start `distance` bytes after the cursor.
[[nodiscard]] int PeekBytes(TagReader& r, std::uint32_t distance, std::uint32_t n, void* out);
// Moves to the head of `tag`; fails, cursor on the blocking head, when a
// greater tag or a StructEnd comes first.
[[nodiscard]] int SkipToTag(TagReader& r, std::uint8_t tag);
// Skips the body of a field of `type` (the cursor just after its head).
[[nodiscard]] int SkipField(TagReader& r, std::uint8_t type);
// Skips to just after the StructEnd that closes the current structure.
[[nodiscard]] int SkipToStructEnd(TagReader& r);
// SkipToTag, then moves past the head and keeps it in head_type/head_tag.
// kKelFieldAbsent for an absent optional field.
[[nodiscard]] int LocateField(TagReader& r, std::uint8_t tag, bool required);

}  // namespace report
