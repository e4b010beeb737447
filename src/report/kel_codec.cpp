/*
 * Implements the kel codec declared in the header: byte records that hold encoded data, writers
 * that append heads and bodies to a TagStream buffer, navigation that parses heads and skips
 * bodies, and readers built on that navigation. Each reader calls LocateField, which walks forward
 * with SkipToTag and SkipField, so fields must come in ascending tag order within a structure.
 * Results are KelResult codes; decode failures also record a short text through SetError, and
 * allocation failures are caught and turned into kKelInvalidArgument. ReadStruct copies a
 * structure's inner bytes into a fresh reader, so each structure's ReadFrom sees its own tags
 * starting at the beginning of its own buffer.
 */
#include "report/kel_codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace report {
namespace {

// A head byte whose high nibble is 15 means the tag does not fit in the nibble and follows in a
// second byte; OR-ing the type code gives that first byte.
constexpr std::uint8_t kLongTagMarker = 0xF0;
// Tags 0 to 14 share the head byte with the type. For example, tag 3 with Int32 is 0x32, while tag
// 20 with Short is 0xF1 0x14.
constexpr std::uint8_t kFirstLongTag = 15;
// Strings and length prefixes switch from a one-byte to a four-byte length at this size.
constexpr std::uint32_t kLongLengthFrom = 256;

// Head types and the error text a reader writes when it meets another type.
struct ScalarReader {
  const char* mismatch_format;
  // Type codes 0 to 3 are Char, Short, Int32 and Int64 in order, so comparing the head type
  // against this value accepts every narrower encoding, which writers produce whenever a value
  // fits.
  int widest;  // the widest integer type accepted, as a KelType value
};
constexpr ScalarReader kCharReader{"read 'Char' type mismatch, tag: %d, get type: %d.", 0};
constexpr ScalarReader kShortReader{"read 'Short' type mismatch, tag: %d, get type: %d.", 1};
constexpr ScalarReader kInt32Reader{"read 'Int32' type mismatch, tag: %d, get type: %d.", 2};
constexpr ScalarReader kInt64Reader{"read 'Int64' type mismatch, tag: %d, get type: %d.", 3};

// Every bounds failure in the reader goes through here, so the error text always reports the
// buffer length rather than the position.
int Overflow(TagReader& r) {
  r.SetError("buffer overflow when peekBuf, over %u.", r.buffer().length());
  return kKelMalformed;
}

// True when `n` more bytes are available at the cursor.
bool Available(const TagReader& r, std::uint64_t n) {
  // The sum is computed in 64 bits so a huge `n` cannot wrap around. For example, cursor 10 with n
  // 0xFFFFFFFF still fails instead of passing.
  return static_cast<std::uint64_t>(r.cursor()) + n <= r.buffer().length();
}

int Advance(TagReader& r, std::uint64_t n) {
  if (!Available(r, n)) return Overflow(r);
  // The narrowing cast is exact because Available has just bounded cursor + n by the 32-bit buffer
  // length.
  r.set_cursor(static_cast<std::uint32_t>(r.cursor() + n));
  return kKelOk;
}

std::uint64_t BigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  // Most significant byte first. For example, bytes 0x01 0x2C with n 2 give 300.
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

int AppendBigEndian(TagWriter& w, std::uint64_t value, int n) {
  char bytes[8];
  // Writes the low `n` bytes of `value`, most significant first. For example, 300 with n 4 becomes
  // 00 00 01 2C.
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<char>(value >> (8 * (n - 1 - i)));
  return w.buffer().Append(bytes, n);
}

// Reads an n-byte big-endian integer at the cursor and moves past it.
int TakeBigEndian(TagReader& r, int n, std::uint64_t& out) {
  if (!Available(r, n)) return Overflow(r);
  out = BigEndian(r.buffer().data() + r.cursor(), n);
  r.set_cursor(r.cursor() + n);
  return kKelOk;
}

// Integer readers share one body: Zero is 0, Char..`widest` are sign-extended.
int ReadInteger(TagReader& r, std::int64_t& out, bool& present, std::uint8_t tag, bool required,
                const ScalarReader& kind) {
  // `present` stays false until a value is decoded, so the typed wrappers touch their destination
  // only on success.
  present = false;
  int rc = LocateField(r, tag, required);
  // An absent optional field counts as success with `present` false.
  if (rc == kKelFieldAbsent) return kKelOk;
  if (rc != kKelOk) return rc;
  const int type = static_cast<int>(r.head_type);
  // A Zero head carries no body; zero is its whole value.
  if (r.head_type == KelType::kZero) {
    out = 0;
    present = true;
    return kKelOk;
  }
  // Every type code above `widest` is rejected, including floats, strings and containers. For
  // example, the Char reader (widest 0) meeting a Short head (1) fails here.
  if (type > kind.widest) {
    r.SetError(kind.mismatch_format, tag, type);
    return kKelMalformed;
  }
  // Indexed by type code. Only 0 to 3 reach this line, because Zero was handled above and larger
  // codes were rejected.
  static constexpr int kBytes[] = {1, 2, 4, 8};
  const int n = kBytes[type];
  std::uint64_t raw = 0;
  rc = TakeBigEndian(r, n, raw);
  if (rc != kKelOk) return rc;
  // Sign-extends from the encoded width. For example, raw 0xFF at n 1 becomes -1, and raw 0x00FF
  // at n 2 becomes 255.
  switch (n) {
    case 1: out = static_cast<std::int8_t>(raw); break;
    case 2: out = static_cast<std::int16_t>(raw); break;
    case 4: out = static_cast<std::int32_t>(raw); break;
    default: out = static_cast<std::int64_t>(raw); break;
  }
  present = true;
  return kKelOk;
}

// Moves past the field whose head is at the cursor: head and body.
int SkipWholeField(TagReader& r) {
  std::uint8_t type = 0, tag = 0;
  std::uint32_t head_length = 0;
  int rc = PeekHead(r, type, tag, head_length);
  if (rc != kKelOk) return rc;
  // The head is consumed first, because SkipField expects the cursor just past the head.
  r.set_cursor(r.cursor() + head_length);
  return SkipField(r, type);
}

// Reads a count (integer field at tag 0, required).
int ReadCount(TagReader& r, std::int32_t& count) {
  count = 0;
  // The count must be the very next field at tag 0. Because the count is required, a missing or
  // mistyped count fails the enclosing container.
  return ReadInt32(r, count, 0, true);
}

// Locates a Map field and reads its count; shared by ReadMap and ReadBytesMap.
int LocateMap(TagReader& r, std::uint8_t tag, bool required, bool& present, std::int32_t& count) {
  present = false;
  int rc = LocateField(r, tag, required);
  if (rc == kKelFieldAbsent) return kKelOk;
  if (rc != kKelOk) return rc;
  if (r.head_type != KelType::kMap) {
    r.SetError("read 'map' type mismatch, tag: %d, get type: %d.", tag, static_cast<int>(r.head_type));
    return kKelMalformed;
  }
  rc = ReadCount(r, count);
  if (rc != kKelOk) return rc;
  // A negative count is rejected before any pair is read.
  if (count < 0) {
    r.SetError("invalid map, tag: %d, size: %d", tag, count);
    return kKelMalformed;
  }
  present = true;
  return kKelOk;
}

// Skips the field at the cursor and hands back its complete encoding.
int TakeEncodedField(TagReader& r, std::string_view& field) {
  const std::uint32_t start = r.cursor();
  int rc = SkipWholeField(r);
  if (rc != kKelOk) return rc;
  // The view points into the reader's buffer. It stays valid only while that buffer is unchanged,
  // so callers copy it at once through Append.
  field = r.buffer().view().substr(start, r.cursor() - start);
  return kKelOk;
}

}  // namespace

// ---- ByteString, EncodedArray, StringMap, TagStream ----

int ByteString::Reserve(std::uint64_t n) {
  // Requests above the record limit are refused before touching the string.
  if (n > kMaxKelRecordBytes) return kKelInvalidArgument;
  try {
    // Amortised growth: twice what is needed when room runs short.
    if (n > bytes_.capacity()) bytes_.reserve(std::min<std::uint64_t>(2 * n, kMaxKelRecordBytes));
  } catch (const std::bad_alloc&) {
    return kKelInvalidArgument;
  }
  return kKelOk;
}

int ByteString::Assign(const void* bytes, std::uint64_t n) {
  if (n > kMaxKelRecordBytes) return kKelInvalidArgument;
  try {
    // If assign throws bad_alloc, the string keeps its old content, which gives the
    // unchanged-on-failure rule.
    bytes_.assign(static_cast<const char*>(bytes), n);
  } catch (const std::bad_alloc&) {
    return kKelInvalidArgument;
  }
  return kKelOk;
}

int ByteString::Append(const void* bytes, std::uint64_t n) {
  // An empty append succeeds without touching the buffer.
  if (n == 0) return kKelOk;
  if (bytes_.size() + n > kMaxKelRecordBytes) return kKelInvalidArgument;
  // Reserving first means the append below does not need to reallocate, so its own failure path is
  // the Reserve result.
  int rc = Reserve(bytes_.size() + n);
  if (rc != kKelOk) return rc;
  bytes_.append(static_cast<const char*>(bytes), n);
  return kKelOk;
}

std::string_view EncodedArray::element(std::uint32_t index) const {
  // Element i spans from offsets_[i] to offsets_[i+1]. For example, offsets {0, 3, 7} make element
  // 1 the four bytes 3..6. The index is not checked.
  return std::string_view(data_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
}

int EncodedArray::Append(const void* bytes, std::uint64_t n) {
  if (data_.size() + n > kMaxKelRecordBytes) return kKelInvalidArgument;
  try {
    // The offset slot is reserved before the data grows, so push_back cannot throw after the
    // append has succeeded.
    offsets_.reserve(offsets_.size() + 1);
    data_.append(static_cast<const char*>(bytes), n);
    offsets_.push_back(static_cast<std::uint32_t>(data_.size()));
  } catch (const std::bad_alloc&) {
    // Truncating back to the previous end offset undoes a partial append, so the array is left
    // unchanged.
    data_.resize(offsets_.back());
    return kKelInvalidArgument;
  }
  return kKelOk;
}

void EncodedArray::RemoveLast() {
  // offsets_ always holds the leading 0, so fewer than two entries means there is no element to
  // drop.
  if (offsets_.size() < 2) return;
  offsets_.pop_back();
  data_.resize(offsets_.back());
}

void EncodedArray::Clear() {
  // Restores the single 0 sentinel that count() relies on (count is entries minus one).
  offsets_.assign(1, 0);
  data_.clear();
}

int StringMap::Append(std::string_view key, std::string_view value) {
  int rc = keys_.Append(key);
  if (rc != kKelOk) return rc;
  rc = values_.Append(value);
  if (rc != kKelOk) keys_.RemoveLast();  // the arrays stay parallel
  return rc;
}

bool StringMap::Find(std::string_view key, std::string_view* value) const {
  // A linear scan in insertion order, so with duplicate keys the earliest pair wins.
  for (std::uint32_t i = 0; i < keys_.count(); ++i) {
    if (keys_.element(i) == key) {
      if (value) *value = values_.element(i);
      return true;
    }
  }
  return false;
}

void StringMap::Clear() {
  keys_.Clear();
  values_.Clear();
}

int TagStream::SetBuffer(const void* bytes, std::uint64_t n) {
  int rc = buffer_.Assign(bytes, n);
  // The cursor is reset only when the copy succeeded; a failed Assign leaves both the old buffer
  // and the old cursor.
  if (rc == kKelOk) cursor_ = 0;
  return rc;
}

void TagStream::SetError(const char* format, ...) {
  // One extra byte is for the NUL; vsnprintf truncates longer messages to kKelErrorTextChars
  // characters.
  char text[kKelErrorTextChars + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_text_ = text;
}

// ---- writers ----

int WriteHead(TagWriter& w, KelType type, std::uint8_t tag) {
  const auto code = static_cast<std::uint8_t>(type);
  // Short form: the tag goes in the high nibble and the type in the low nibble, in one byte.
  if (tag < kFirstLongTag) {
    const char byte = static_cast<char>((tag << 4) | code);
    return w.buffer().Append(&byte, 1);
  }
  const char bytes[2] = {static_cast<char>(kLongTagMarker | code), static_cast<char>(tag)};
  return w.buffer().Append(bytes, 2);
}

int WriteChar(TagWriter& w, std::int8_t value, std::uint8_t tag) {
  // Zero needs no body, so the value 0 costs only the head.
  if (value == 0) return WriteHead(w, KelType::kZero, tag);
  int rc = WriteHead(w, KelType::kChar, tag);
  if (rc != kKelOk) return rc;
  const char byte = static_cast<char>(value);
  return w.buffer().Append(&byte, 1);
}

int WriteShort(TagWriter& w, std::int16_t value, std::uint8_t tag) {
  // Each wider writer hands values that fit to the next narrower one. For example, WriteInt64(300)
  // goes through WriteInt32 to WriteShort, giving a Short head plus 01 2C, while WriteInt64(5)
  // ends as a Char.
  if (value >= INT8_MIN && value <= INT8_MAX) return WriteChar(w, static_cast<std::int8_t>(value), tag);
  int rc = WriteHead(w, KelType::kShort, tag);
  if (rc != kKelOk) return rc;
  return AppendBigEndian(w, static_cast<std::uint16_t>(value), 2);
}

int WriteInt32(TagWriter& w, std::int32_t value, std::uint8_t tag) {
  if (value >= INT16_MIN && value <= INT16_MAX) return WriteShort(w, static_cast<std::int16_t>(value), tag);
  int rc = WriteHead(w, KelType::kInt32, tag);
  if (rc != kKelOk) return rc;
  return AppendBigEndian(w, static_cast<std::uint32_t>(value), 4);
}

int WriteInt64(TagWriter& w, std::int64_t value, std::uint8_t tag) {
  if (value >= INT32_MIN && value <= INT32_MAX) return WriteInt32(w, static_cast<std::int32_t>(value), tag);
  int rc = WriteHead(w, KelType::kInt64, tag);
  if (rc != kKelOk) return rc;
  return AppendBigEndian(w, static_cast<std::uint64_t>(value), 8);
}

int WriteLength(TagWriter& w, std::uint64_t n) {
  if (n > kMaxKelRecordBytes) return kKelInvalidArgument;
  // The threshold matches WriteString's type choice, so a ShortString always has a one-byte length
  // and a LongString a four-byte one, as SkipField and ReadString expect.
  return n < kLongLengthFrom ? AppendBigEndian(w, n, 1) : AppendBigEndian(w, n, 4);
}

int WriteString(TagWriter& w, std::string_view bytes, std::uint8_t tag) {
  if (bytes.size() > kMaxKelRecordBytes) return kKelInvalidArgument;
  // For example, a 300-byte text gets a LongString head, then 00 00 01 2C, then the bytes.
  int rc = WriteHead(w, bytes.size() < kLongLengthFrom ? KelType::kShortString : KelType::kLongString, tag);
  if (rc == kKelOk) rc = WriteLength(w, bytes.size());
  if (rc == kKelOk) rc = w.buffer().Append(bytes.data(), bytes.size());
  return rc;
}

int WriteBytes(TagWriter& w, std::string_view bytes) { return w.buffer().Append(bytes.data(), bytes.size()); }

int WriteMap(TagWriter& w, const StringMap& map, std::uint8_t tag) {
  int rc = WriteHead(w, KelType::kMap, tag);
  // The count comes first as a tag-0 integer in its shortest form, which ReadCount's ReadInt32
  // accepts in any width.
  if (rc == kKelOk) rc = WriteInt32(w, static_cast<std::int32_t>(map.size()), 0);
  for (std::uint32_t i = 0; rc == kKelOk && i < map.size(); ++i) {
    rc = WriteString(w, map.keys().element(i), 0);
    if (rc == kKelOk) rc = WriteString(w, map.values().element(i), 1);
  }
  return rc;
}

int WriteByteList(TagWriter& w, std::string_view bytes, std::uint8_t tag) {
  if (bytes.size() > kMaxKelRecordBytes) return kKelInvalidArgument;
  int rc = WriteHead(w, KelType::kByteList, tag);
  // Layout: the ByteList head, an inner Char head at tag 0 (one byte 0x00), the count at tag 0,
  // then the raw bytes. SkipField and ReadByteList expect exactly this.
  if (rc == kKelOk) rc = WriteHead(w, KelType::kChar, 0);
  if (rc == kKelOk) rc = WriteInt32(w, static_cast<std::int32_t>(bytes.size()), 0);
  if (rc == kKelOk) rc = w.buffer().Append(bytes.data(), bytes.size());
  return rc;
}

int WriteStruct(TagWriter& w, const KelStruct& structure) {
  // The structure is encoded into a separate writer first, so a failing WriteTo appends nothing to
  // `w`.
  TagWriter inner;
  int rc = structure.WriteTo(inner);
  if (rc != kKelOk) return rc;
  // Both markers use tag 0, which makes each a single byte: 0x0A and 0x0B.
  rc = WriteHead(w, KelType::kStructBegin, 0);
  if (rc == kKelOk) rc = WriteBytes(w, inner.buffer().view());
  if (rc == kKelOk) rc = WriteHead(w, KelType::kStructEnd, 0);
  return rc;
}

// ---- navigation ----

int PeekHead(TagReader& r, std::uint8_t& type, std::uint8_t& tag, std::uint32_t& head_length) {
  if (!Available(r, 1)) return Overflow(r);
  const auto first = static_cast<std::uint8_t>(r.buffer().data()[r.cursor()]);
  // Low nibble is the type, high nibble the tag. A nibble of 15 means the real tag is in the
  // following byte.
  type = first & 0x0F;
  tag = first >> 4;
  head_length = 1;
  if (tag == kFirstLongTag) {
    if (!Available(r, 2)) return Overflow(r);
    tag = static_cast<std::uint8_t>(r.buffer().data()[r.cursor() + 1]);
    head_length = 2;
  }
  return kKelOk;
}

int PeekBytes(TagReader& r, std::uint32_t distance, std::uint32_t n, void* out) {
  if (!Available(r, static_cast<std::uint64_t>(distance) + n)) return Overflow(r);
  std::memcpy(out, r.buffer().data() + r.cursor() + distance, n);
  return kKelOk;
}

int SkipToTag(TagReader& r, std::uint8_t tag) {
  for (;;) {
    std::uint8_t type = 0, found = 0;
    std::uint32_t head_length = 0;
    int rc = PeekHead(r, type, found, head_length);
    if (rc != kKelOk) return rc;
    if (found == tag) return kKelOk;
    // Tags only ascend within a structure, so a greater tag or the structure's end means the field
    // is absent. The cursor stays on that head, so a later read of a higher tag can still find it.
    if (found > tag || type == static_cast<std::uint8_t>(KelType::kStructEnd)) {
      r.SetError("tag %d not found", tag);
      return kKelMalformed;
    }
    r.set_cursor(r.cursor() + head_length);
    rc = SkipField(r, type);
    if (rc != kKelOk) return rc;
  }
}

int SkipField(TagReader& r, std::uint8_t type) {
  switch (static_cast<KelType>(type)) {
    case KelType::kChar: return Advance(r, 1);
    case KelType::kShort: return Advance(r, 2);
    case KelType::kInt32:
    case KelType::kFloat: return Advance(r, 4);
    case KelType::kInt64:
    case KelType::kDouble: return Advance(r, 8);
    case KelType::kShortString:
    case KelType::kLongString: {
      std::uint64_t length = 0;
      // The length prefix width follows the string type: one byte for ShortString, four for
      // LongString.
      int rc = TakeBigEndian(r, type == static_cast<std::uint8_t>(KelType::kShortString) ? 1 : 4, length);
      return rc != kKelOk ? rc : Advance(r, length);
    }
    case KelType::kMap:
    case KelType::kList: {
      std::int32_t count = 0;
      int rc = ReadCount(r, count);
      if (rc != kKelOk) return rc;
      // A map holds a key and a value per entry. Computing in 64 bits keeps 2 * count from
      // overflowing; a negative count skips nothing.
      const std::int64_t fields = type == static_cast<std::uint8_t>(KelType::kMap) ? 2LL * count : count;
      for (std::int64_t i = 0; i < fields; ++i) {
        rc = SkipWholeField(r);
        if (rc != kKelOk) return rc;
      }
      return kKelOk;
    }
    case KelType::kStructBegin: return SkipToStructEnd(r);
    case KelType::kStructEnd:
    // StructEnd and Zero have no body beyond their head.
    case KelType::kZero: return kKelOk;
    case KelType::kByteList: {
      std::uint8_t inner_type = 0, inner_tag = 0;
      std::uint32_t head_length = 0;
      int rc = PeekHead(r, inner_type, inner_tag, head_length);
      if (rc != kKelOk) return rc;
      if (inner_type != static_cast<std::uint8_t>(KelType::kChar)) {
        r.SetError("skipField with invalid type, type value: %d, %d.", static_cast<int>(KelType::kByteList),
                   inner_type);
        return kKelMalformed;
      }
      r.set_cursor(r.cursor() + head_length);
      std::int32_t count = 0;
      rc = ReadCount(r, count);
      if (rc != kKelOk) return rc;
      // A negative byte count is reported as a buffer overflow.
      if (count < 0) return Overflow(r);
      return Advance(r, static_cast<std::uint64_t>(count));
    }
  }
  // Codes 14 and 15 fall out of the switch and are rejected here.
  r.SetError("skipField with invalid type, type value:%d.", type);
  return kKelMalformed;
}

int SkipToStructEnd(TagReader& r) {
  // Counts nesting, since StructBegin and StructEnd heads have no body. For example, Begin, Begin,
  // End, End takes depth from 1 to 2, to 1, to 0, and stops after the last End.
  int depth = 1;
  while (depth > 0) {
    std::uint8_t type = 0, tag = 0;
    std::uint32_t head_length = 0;
    int rc = PeekHead(r, type, tag, head_length);
    if (rc != kKelOk) return rc;
    r.set_cursor(r.cursor() + head_length);
    if (type == static_cast<std::uint8_t>(KelType::kStructBegin)) {
      ++depth;
    } else if (type == static_cast<std::uint8_t>(KelType::kStructEnd)) {
      --depth;
    } else {
      rc = SkipField(r, type);
      if (rc != kKelOk) return rc;
    }
  }
  return kKelOk;
}

int LocateField(TagReader& r, std::uint8_t tag, bool required) {
  // Any SkipToTag failure, including running off the end of the buffer, counts as absent for an
  // optional field. The error text SkipToTag set may remain even then.
  if (SkipToTag(r, tag) != kKelOk) {
    if (!required) return kKelFieldAbsent;
    r.SetError("require field not exist, tag: %d", tag);
    return kKelMalformed;
  }
  std::uint8_t type = 0, found = 0;
  std::uint32_t head_length = 0;
  // Peeking again gives the head length needed to step past the head.
  int rc = PeekHead(r, type, found, head_length);
  if (rc != kKelOk) return rc;
  r.set_cursor(r.cursor() + head_length);
  // Readers check these to decide whether the located field has the type they expect.
  r.head_type = static_cast<KelType>(type);
  r.head_tag = found;
  return kKelOk;
}

// ---- readers ----

int ReadChar(TagReader& r, std::int8_t& out, std::uint8_t tag, bool required) {
  std::int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(r, value, present, tag, required, kCharReader);
  // ReadInteger has already limited the encoded width to this type, so the narrowing keeps the
  // value.
  if (rc == kKelOk && present) out = static_cast<std::int8_t>(value);
  return rc;
}

int ReadShort(TagReader& r, std::int16_t& out, std::uint8_t tag, bool required) {
  std::int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(r, value, present, tag, required, kShortReader);
  if (rc == kKelOk && present) out = static_cast<std::int16_t>(value);
  return rc;
}

int ReadInt32(TagReader& r, std::int32_t& out, std::uint8_t tag, bool required) {
  std::int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(r, value, present, tag, required, kInt32Reader);
  if (rc == kKelOk && present) out = static_cast<std::int32_t>(value);
  return rc;
}

int ReadInt64(TagReader& r, std::int64_t& out, std::uint8_t tag, bool required) {
  std::int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(r, value, present, tag, required, kInt64Reader);
  if (rc == kKelOk && present) out = value;
  return rc;
}

int ReadString(TagReader& r, ByteString& out, std::uint8_t tag, bool required) {
  int rc = LocateField(r, tag, required);
  if (rc == kKelFieldAbsent) return kKelOk;
  if (rc != kKelOk) return rc;
  std::uint64_t length = 0;
  if (r.head_type == KelType::kShortString) {
    rc = TakeBigEndian(r, 1, length);
  } else if (r.head_type == KelType::kLongString) {
    rc = TakeBigEndian(r, 4, length);
    // Only LongString lengths are capped, since a ShortString length cannot exceed 255.
    if (rc == kKelOk && length > kMaxKelStringBytes) {
      r.SetError("invalid string size, tag: %d, size: %d", tag, static_cast<int>(static_cast<std::uint32_t>(length)));
      return kKelMalformed;
    }
  } else {
    r.SetError("read 'string' type mismatch, tag: %d, get type: %d.", tag, static_cast<int>(r.head_type));
    return kKelMalformed;
  }
  if (rc != kKelOk) return rc;
  if (!Available(r, length)) return Overflow(r);
  // Assign copies the bytes, so `out` does not depend on the reader's buffer afterwards.
  rc = out.Assign(r.buffer().data() + r.cursor(), length);
  if (rc != kKelOk) return rc;
  r.set_cursor(static_cast<std::uint32_t>(r.cursor() + length));
  return kKelOk;
}

int ReadByteList(TagReader& r, ByteString& out, std::uint8_t tag, bool required) {
  int rc = LocateField(r, tag, required);
  if (rc == kKelFieldAbsent) return kKelOk;
  if (rc != kKelOk) return rc;
  constexpr int kByteListType = static_cast<int>(KelType::kByteList);
  if (r.head_type != KelType::kByteList) {
    r.SetError("type mismatch, tag: %d, type: %d", tag, static_cast<int>(r.head_type));
    return kKelMalformed;
  }
  std::uint8_t inner_type = 0, inner_tag = 0;
  std::uint32_t head_length = 0;
  rc = PeekHead(r, inner_type, inner_tag, head_length);
  if (rc != kKelOk) return rc;
  if (inner_type != static_cast<std::uint8_t>(KelType::kChar)) {
    r.SetError("type mismatch, tag: %d, type: %d, %d", tag, kByteListType, inner_type);
    return kKelMalformed;
  }
  r.set_cursor(r.cursor() + head_length);
  std::int32_t count = 0;
  rc = ReadCount(r, count);
  if (rc != kKelOk) return rc;
  if (count < 0) {
    r.SetError("invalid size, tag: %d, type: %d, %d, size: %d", tag, kByteListType, inner_type, count);
    return kKelMalformed;
  }
  if (!Available(r, static_cast<std::uint64_t>(count))) return Overflow(r);
  rc = out.Assign(r.buffer().data() + r.cursor(), static_cast<std::uint64_t>(count));
  if (rc != kKelOk) return rc;
  r.set_cursor(r.cursor() + static_cast<std::uint32_t>(count));
  return kKelOk;
}

int ReadMap(TagReader& r, StringMap& out, std::uint8_t tag, bool required) {
  bool present = false;
  std::int32_t count = 0;
  int rc = LocateMap(r, tag, required, present, count);
  // An absent optional map returns kKelOk with `out` untouched.
  if (rc != kKelOk || !present) return rc;
  for (std::int32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    // Keys and values are kept fully encoded, head included. Append copies them before the next
    // step moves the reader.
    rc = TakeEncodedField(r, key);
    if (rc == kKelOk) rc = TakeEncodedField(r, value);
    if (rc == kKelOk) rc = out.Append(key, value);
    if (rc != kKelOk) return rc;
  }
  return kKelOk;
}

int ReadBytesMap(TagReader& r, StringMap& out, std::uint8_t tag, bool required) {
  bool present = false;
  std::int32_t count = 0;
  int rc = LocateMap(r, tag, required, present, count);
  if (rc != kKelOk || !present) return rc;
  ByteString key, value;
  for (std::int32_t i = 0; i < count; ++i) {
    // Each pair is expected as a tag-0 text key followed by a tag-1 byte list, and both are stored
    // as raw bytes without heads.
    rc = ReadString(r, key, 0, true);
    if (rc == kKelOk) rc = ReadByteList(r, value, 1, true);
    if (rc == kKelOk) rc = out.Append(key.view(), value.view());
    if (rc != kKelOk) return rc;
    key.Clear();
    value.Clear();
  }
  return kKelOk;
}

int ReadList(TagReader& r, EncodedArray& out, std::uint8_t tag, bool required) {
  int rc = LocateField(r, tag, required);
  if (rc == kKelFieldAbsent) return kKelOk;
  if (rc != kKelOk) return rc;
  if (r.head_type != KelType::kList) {
    r.SetError("read 'vector' type mismatch, tag: %d, get type: %d.", tag, static_cast<int>(r.head_type));
    return kKelMalformed;
  }
  std::int32_t count = 0;
  rc = ReadCount(r, count);
  if (rc != kKelOk) return rc;
  if (count < 0) {
    r.SetError("invalid size, tag: %d, type: %d, size: %d", tag, static_cast<int>(KelType::kList), count);
    return kKelMalformed;
  }
  // Elements are stored encoded, so a caller decodes each one with its own reader.
  for (std::int32_t i = 0; i < count; ++i) {
    std::string_view element;
    rc = TakeEncodedField(r, element);
    if (rc == kKelOk) rc = out.Append(element);
    if (rc != kKelOk) return rc;
  }
  return kKelOk;
}

int ReadStruct(TagReader& r, KelStruct& out, std::uint8_t tag, bool required) {
  int rc = LocateField(r, tag, required);
  if (rc == kKelFieldAbsent) return kKelOk;
  if (rc != kKelOk) return rc;
  if (r.head_type != KelType::kStructBegin) {
    r.SetError("read 'struct' type mismatch, tag: %d, get type: %d.", tag, static_cast<int>(r.head_type));
    return kKelMalformed;
  }
  // `start` is the first byte after the StructBegin head.
  const std::uint32_t start = r.cursor();
  rc = SkipToStructEnd(r);
  if (rc != kKelOk) return rc;
  // The closing StructEnd is the one byte 0x0B.
  TagReader inner;
  // For example, with start 5 and the cursor at 12 after the closing marker, the inner buffer
  // holds the six bytes 5..10.
  rc = inner.SetBuffer(r.buffer().data() + start, r.cursor() - 1 - start);
  if (rc != kKelOk) return rc;
  // The outer cursor is already past the structure, so the outer stream can continue whether or
  // not ReadFrom succeeds.
  rc = out.ReadFrom(inner);
  // The failure's reason is in the inner stream; the caller sees this one.
  if (rc != kKelOk) r.SetErrorText(inner.error_text());
  return rc;
}

}  // namespace report
