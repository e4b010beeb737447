/*
 * Checks the tagged binary codec against known byte answers and its error cases. Every field
 * starts with a head whose high four bits are the tag and low four bits the type; tags of 15 and
 * above move to a following byte. Integers take the shortest form that holds them, while strings,
 * byte lists, lists and maps carry lengths or counts and structs carry begin and end marks.
 * Writers fill a TagWriter whose buffer is compared as hex. Readers search forward over unhexed
 * bytes and skip the fields they pass, and on failure they return kKelMalformed with a short error
 * text.
 */
#include "report/kel_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "report/hex.h"

namespace report {
namespace {

using test_hex::Hex;
using test_hex::Unhex;

// Runs one writer on a fresh TagWriter, expects success and returns the written bytes as
// upper-case hex.
std::string Written(const std::function<int(TagWriter&)>& write) {
  TagWriter w;
  EXPECT_EQ(write(w), kKelOk);
  return Hex(w.buffer().view());
}

// Unhex drops blanks, so callers may space the hex into fields.
TagReader ReaderOf(const std::string& hex) {
  TagReader r;
  EXPECT_EQ(r.SetBuffer(Unhex(hex)), kKelOk);
  return r;
}

TEST(KelWriters, KnownAnswers) {
  struct Case {
    const char* what;
    std::function<int(TagWriter&)> write;
    std::string hex;
  };
  const std::string text300(300, 'x');
  // Integers pick the smallest type. 2 is type 0 with one byte, 0 is type C with no payload, 300
  // is type 1 with 012C, 70000 is type 2 with 00011170, and 2^40 is type 3 with eight bytes.
  // 2147483648 no longer fits four bytes and takes type 3, while -2147483648 still fits type 2.
  const Case cases[] = {
      {"32-bit 2 at tag 0", [](TagWriter& w) { return WriteInt32(w, 2, 0); }, "0002"},
      {"32-bit 0 at tag 4", [](TagWriter& w) { return WriteInt32(w, 0, 4); }, "4C"},
      {"32-bit -1 at tag 0", [](TagWriter& w) { return WriteInt32(w, -1, 0); }, "00FF"},
      {"32-bit 300 at tag 1", [](TagWriter& w) { return WriteInt32(w, 300, 1); }, "11012C"},
      {"32-bit 70000 at tag 2", [](TagWriter& w) { return WriteInt32(w, 70000, 2); }, "2200011170"},
      {"64-bit 2^40 at tag 7", [](TagWriter& w) { return WriteInt64(w, int64_t{1} << 40, 7); },
       "730000010000000000"},
      {"64-bit 2147483647", [](TagWriter& w) { return WriteInt64(w, 2147483647, 0); }, "027FFFFFFF"},
      {"64-bit 2147483648", [](TagWriter& w) { return WriteInt64(w, 2147483648LL, 0); }, "030000000080000000"},
      {"64-bit -2147483648", [](TagWriter& w) { return WriteInt64(w, -2147483648LL, 0); }, "0280000000"},
      {"short -129", [](TagWriter& w) { return WriteShort(w, -129, 3); }, "31FF7F"},
      {"text win at tag 10", [](TagWriter& w) { return WriteString(w, "win", 10); }, "A60377696E"},
      {"text ab at tag 20", [](TagWriter& w) { return WriteString(w, "ab", 20); }, "F6140 26162"},
      {"empty text at tag 0", [](TagWriter& w) { return WriteString(w, "", 0); }, "0600"},
      {"empty text at tag 14", [](TagWriter& w) { return WriteString(w, "", 14); }, "E600"},
      {"empty text at tag 15", [](TagWriter& w) { return WriteString(w, "", 15); }, "F60F00"},
      {"empty byte list at tag 6", [](TagWriter& w) { return WriteByteList(w, "", 6); }, "6D000C"},
      {"byte list 01 02 03 at tag 1", [](TagWriter& w) { return WriteByteList(w, Unhex("010203"), 1); },
       "1D000003010203"},
      {"map k -> v at tag 0",
       [](TagWriter& w) {
         // The map is head 08 and a count written as an integer at tag 0 (0001), then each key at
         // tag 0 and each value at tag 1: 0601 6B and 1601 76.
         StringMap m("string");
         EXPECT_EQ(m.Append("k", "v"), kKelOk);
         return WriteMap(w, m, 0);
       },
       "0800010601 6B160176"},
      {"length 255", [](TagWriter& w) { return WriteLength(w, 255); }, "FF"},
      {"length 256", [](TagWriter& w) { return WriteLength(w, 256); }, "00000100"},
  };
  // Short text is type 6 with a one-byte length, so "win" at tag 10 is A6 03 77696E, and tag 20
  // spills into a second head byte, F6 14. A byte list is type D, then an inner head 00, then its
  // length as an integer, so an empty one ends in 0C.
  for (const auto& c : cases) {
    std::string expected = c.hex;
    std::erase(expected, ' ');
    EXPECT_EQ(Written(c.write), expected) << c.what;
  }
  const std::string long_text = Written([&](TagWriter& w) { return WriteString(w, text300, 3); });
  // 300 bytes take type 7 with the four-byte length 0000012C, followed by 600 hex digits of text.
  EXPECT_EQ(long_text.substr(0, 10), "370000012C");
  EXPECT_EQ(long_text.size(), 10u + 600u);
}

TEST(KelWriters, StringFormChangesAt256Bytes) {
  // 255 bytes still fit the one-byte length of type 6; 256 switch to type 7 with four length
  // bytes.
  EXPECT_EQ(Written([](TagWriter& w) { return WriteString(w, std::string(255, 'a'), 0); }).substr(0, 4), "06FF");
  EXPECT_EQ(Written([](TagWriter& w) { return WriteString(w, std::string(256, 'a'), 0); }).substr(0, 10),
            "0700000100");
  // A map element of 256 bytes takes the long form too.
  StringMap m("string");
  ASSERT_EQ(m.Append("k", std::string(256, 'v')), kKelOk);
  // Inside the map, the value head becomes 17, which is type 7 at tag 1, and the four-byte length
  // follows it.
  EXPECT_EQ(Written([&](TagWriter& w) { return WriteMap(w, m, 0); }).substr(0, 20), "08000106016B17000001");
}

TEST(KelReaders, IntegersAcceptEveryShorterFormAndZero) {
  struct Case {
    const char* hex;
    int64_t value;
  };
  // Readers take any shorter integer form: zero type C gives 0, one byte FF gives -1, two bytes
  // FF7F give -129, and eight bytes give a value below the 32-bit range.
  const Case cases[] = {{"0C", 0}, {"00FF", -1}, {"01FF7F", -129}, {"027FFFFFFF", 2147483647},
                        {"03FFFFFFFF7FFFFFFF", -2147483649LL}};
  for (const auto& c : cases) {
    TagReader r = ReaderOf(c.hex);
    // The 99 shows that the value is overwritten, even by the zero form, which carries no payload.
    int64_t v = 99;
    EXPECT_EQ(ReadInt64(r, v, 0, true), kKelOk) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
  }
  TagReader r = ReaderOf("0C");
  int16_t s = 5;
  EXPECT_EQ(ReadShort(r, s, 0, true), kKelOk);
  EXPECT_EQ(s, 0);
  TagReader r32 = ReaderOf("01FF7F");
  int32_t i = 0;
  EXPECT_EQ(ReadInt32(r32, i, 0, true), kKelOk);
  EXPECT_EQ(i, -129);
}

TEST(KelReaders, TypeMismatchesAndTheirTexts) {
  struct Case {
    const char* hex;
    std::function<int(TagReader&)> read;
    const char* text;
  };
  // Each head names a type the read does not take. 0C is zero where text is wanted, and a
  // four-byte integer is too wide for a short. A byte list's inner head 06 is refused where 00 is
  // expected. A count of FF, which is -1, for a byte list, map or list is an invalid size.
  const Case cases[] = {
      {"0C", [](TagReader& r) { ByteString s; return ReadString(r, s, 0, true); },
       "read 'string' type mismatch, ta"},
      {"02000186A0", [](TagReader& r) { int16_t v; return ReadShort(r, v, 0, true); },
       "read 'Short' type mismatch, tag"},
      {"0600", [](TagReader& r) { int8_t v; return ReadChar(r, v, 0, true); }, "read 'Char' type mismatch, tag:"},
      {"0600", [](TagReader& r) { EncodedArray a("x"); return ReadList(r, a, 0, true); },
       "read 'vector' type mismatch, ta"},
      {"0600", [](TagReader& r) { StringMap m("x"); return ReadMap(r, m, 0, true); },
       "read 'map' type mismatch, tag: "},
      {"0600", [](TagReader& r) { ByteString s; return ReadByteList(r, s, 0, true); }, "type mismatch, tag: 0, type: 6"},
      {"0D0600", [](TagReader& r) { ByteString s; return ReadByteList(r, s, 0, true); },
       "type mismatch, tag: 0, type: 13"},
      {"0D0000FF", [](TagReader& r) { ByteString s; return ReadByteList(r, s, 0, true); },
       "invalid size, tag: 0, type: 13,"},
      {"0800FF", [](TagReader& r) { StringMap m("x"); return ReadMap(r, m, 0, true); }, "invalid map, tag: 0, size: -1"},
      {"0900FF", [](TagReader& r) { EncodedArray a("x"); return ReadList(r, a, 0, true); },
       "invalid size, tag: 0, type: 9, "},
      {"", [](TagReader& r) { int32_t v; return ReadInt32(r, v, 3, true); }, "require field not exist, tag: 3"},
      {"0706400001", [](TagReader& r) { ByteString s; return ReadString(r, s, 0, true); },
       "invalid string size, tag: 0, si"},
      {"0E", [](TagReader& r) { int32_t v; return ReadInt32(r, v, 1, true); }, "require field not exist, tag: 1"},
      {"0600", [](TagReader& r) { return SkipField(r, 14); }, "skipField with invalid type, ty"},
  };
  for (const auto& c : cases) {
    TagReader r = ReaderOf(c.hex);
    EXPECT_EQ(c.read(r), kKelMalformed) << c.hex;
    // The expected texts are the reader's error text cut at 31 characters, so several of them stop
    // mid-word.
    EXPECT_EQ(r.error_text(), c.text) << c.hex;
    EXPECT_LE(r.error_text().size(), kKelErrorTextChars);
  }
}

// An absent optional field returns kKelOk and leaves both the integer and the string as they were.
TEST(KelReaders, OptionalAbsentFieldLeavesTheDestination) {
  TagReader r = ReaderOf("");
  int32_t v = 42;
  EXPECT_EQ(ReadInt32(r, v, 3, false), kKelOk);
  EXPECT_EQ(v, 42);
  ByteString s;
  ASSERT_EQ(s.Assign(std::string_view("keep")), kKelOk);
  EXPECT_EQ(ReadString(r, s, 0, false), kKelOk);
  EXPECT_EQ(s.view(), "keep");
  // Present with an unacceptable type is an error, not an absence.
  TagReader typed = ReaderOf("3600");
  // 3600 is text at tag 3, so the field is present, and an integer read of it fails even though
  // the field is optional.
  EXPECT_EQ(ReadInt32(typed, v, 3, false), kKelMalformed);
}

TEST(KelReaders, LongStringLimit) {
  // The length is judged before the bytes: at the limit the reader goes on
  // to the bytes (here missing), one more is refused outright.
  struct Case {
    uint32_t length;
    const char* error;
  };
  // At exactly the limit, the reader accepts the length and then runs out of bytes; one byte more
  // is refused as a size before any bytes are looked at.
  for (const Case& c : {Case{kMaxKelStringBytes, "buffer overflow when peekBuf, o"},
                        Case{kMaxKelStringBytes + 1, "invalid string size, tag: 0, si"}}) {
    std::string bytes = Unhex("07");
    // The four length bytes are built big-endian, with shifts of 24, 16, 8 and 0 bits.
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>(c.length >> (8 * i)));
    bytes += "some";
    TagReader r;
    ASSERT_EQ(r.SetBuffer(bytes), kKelOk);
    ByteString s;
    EXPECT_EQ(ReadString(r, s, 0, true), kKelMalformed);
    EXPECT_EQ(r.error_text(), c.error) << c.length;
  }
  // A long text whole.
  const std::string text(70000, 't');
  TagWriter w;
  ASSERT_EQ(WriteString(w, text, 0), kKelOk);
  TagReader r;
  ASSERT_EQ(r.SetBuffer(w.buffer().view()), kKelOk);
  ByteString s;
  ASSERT_EQ(ReadString(r, s, 0, true), kKelOk);
  EXPECT_EQ(s.view(), text);
}

TEST(KelNavigation, SkipsUnreadFieldsOfEveryKind) {
  // Tag 0 float, 1 double, 2 nested struct (with a struct inside), 3 list of
  // one struct, 4 map, 5 byte list, 6 long string, then 7 int 5.
  const std::string hex =
      "0411223344"
      "150102030405060708"
      "2A 0600 1A 0C 0B 0B"
      "39 0001 0A 0C 0B"
      "48 0001 0601 61 1A 0C 0B"
      "5D 00 0002 AABB"
      "67 00000002 6162"
      "7005";
  // Reading tag 7 skips each earlier field by its own rule: four and eight fixed bytes for float
  // and double, begin and end marks for nested structs, counts with their elements for list and
  // map, an inner head and length for the byte list, and a four-byte length for the long string.
  TagReader r = ReaderOf([&] {
    std::string h = hex;
    std::erase(h, ' ');
    return h;
  }());
  int32_t v = 0;
  EXPECT_EQ(ReadInt32(r, v, 7, true), kKelOk);
  EXPECT_EQ(v, 5);
  // A search only goes forward.
  EXPECT_EQ(ReadInt32(r, v, 5, true), kKelMalformed);
  // Tag 5 already lies behind the cursor, so it is reported as absent.
  EXPECT_EQ(r.error_text(), "require field not exist, tag: 5");
}

TEST(KelNavigation, SearchStopsAtGreaterTagAndStructEnd) {
  TagReader r = ReaderOf("7005");
  int32_t v = 0;
  // Tags rise within a struct, so meeting tag 7 ends the search for 5 without consuming its head,
  // and tag 7 can still be read.
  EXPECT_EQ(SkipToTag(r, 5), kKelMalformed);
  EXPECT_EQ(r.error_text(), "tag 5 not found");
  EXPECT_EQ(r.cursor(), 0u);  // still on the blocking head
  EXPECT_EQ(ReadInt32(r, v, 7, true), kKelOk);
  TagReader end = ReaderOf("0B7005");
  // 0B is a struct end mark, and the search stops there as well.
  EXPECT_EQ(SkipToTag(end, 7), kKelMalformed);
}

TEST(KelNavigation, LengthsPastTheEndFailWithoutMoving) {
  // Each head declares more than remains: a huge long-string length, five string bytes with two
  // present, five byte-list bytes with two present, a one-byte integer with none, a second tag
  // byte that never comes, and a struct with no end mark.
  const char* cases[] = {"07FFFFFFFF00", "06050000", "0D0000050102", "00", "F6", "0A0600"};
  for (const char* hex : cases) {
    TagReader r = ReaderOf(hex);
    EXPECT_EQ(SkipToTag(r, 1), kKelMalformed) << hex;
    EXPECT_EQ(r.error_text().rfind("buffer overflow when peekBuf, o", 0), 0u) << hex << " " << r.error_text();
    EXPECT_LE(r.cursor(), r.buffer().length());
  }
}

TEST(KelNavigation, ByteListWithForeignInnerHeadCannotBeSkipped) {
  // The byte list's inner head is 06 instead of 00, so the skipper stops and the integer at tag 1
  // behind it cannot be reached.
  TagReader r = ReaderOf("0D0600 1005");
  EXPECT_EQ(SkipToTag(r, 1), kKelMalformed);
  EXPECT_EQ(r.error_text(), "skipField with invalid type, ty");
  // A reader reports the field it could not reach.
  TagReader again = ReaderOf("0D0600 1005");
  int32_t v = 0;
  // A read reports its own not-found text instead of the skip failure.
  EXPECT_EQ(ReadInt32(again, v, 1, true), kKelMalformed);
  EXPECT_EQ(again.error_text(), "require field not exist, tag: 1");
}

TEST(KelMaps, ReadMapKeepsCompleteFieldsAndStructValues) {
  // Pair 1: "a" -> "b"; pair 2: "s" -> a structure.
  TagReader r = ReaderOf("080002 060161 160162 060173 1A0C0B");
  StringMap m("string");
  ASSERT_EQ(ReadMap(r, m, 0, true), kKelOk);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(Hex(m.keys().element(0)), "060161");
  EXPECT_EQ(Hex(m.values().element(0)), "160162");
  EXPECT_EQ(Hex(m.values().element(1)), "1A0C0B");
}

TEST(KelMaps, FindTakesTheFirstExactKey) {
  // Find compares whole keys and takes the first match, so "details" and the prefix "detai" do not
  // match, and an empty map finds nothing.
  StringMap m("list<char>");
  ASSERT_EQ(m.Append("details", "no"), kKelOk);
  ASSERT_EQ(m.Append("detail", "first"), kKelOk);
  ASSERT_EQ(m.Append("detail", "second"), kKelOk);
  std::string_view v;
  ASSERT_TRUE(m.Find("detail", &v));
  EXPECT_EQ(v, "first");
  EXPECT_FALSE(m.Find("detai", &v));
  EXPECT_FALSE(StringMap("x").Find("detail", &v));
}

TEST(KelMaps, ReadBytesMapStoresRawTextAndBytes) {
  // ReadBytesMap strips the heads instead: the key becomes the text "hi" and the value the two raw
  // bytes.
  TagReader r = ReaderOf("080001 0602 6869 1D0000 02 AABB");
  StringMap m("map<string,list<char>>");
  ASSERT_EQ(ReadBytesMap(r, m, 0, true), kKelOk);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.keys().element(0), "hi");
  EXPECT_EQ(Hex(m.values().element(0)), "AABB");
}

// A two-field struct with an integer at tag 0 and text at tag 1; each write or read runs only when
// the one before it succeeded, and otherwise its code is passed on.
struct Pair final : KelStruct {
  int32_t a = 0;
  ByteString b;
  const char* ClassName() const override { return "test.Pair"; }
  int WriteTo(TagWriter& w) const override {
    int rc = WriteInt32(w, a, 0);
    return rc == kKelOk ? WriteString(w, b.view(), 1) : rc;
  }
  int ReadFrom(TagReader& r) override {
    int rc = ReadInt32(r, a, 0, true);
    return rc == kKelOk ? ReadString(r, b, 1, true) : rc;
  }
};

TEST(KelStructs, WriteAndReadBackInsideOtherFields) {
  Pair p;
  p.a = 300;
  ASSERT_EQ(p.b.Assign(std::string_view("xy")), kKelOk);
  TagWriter w;
  ASSERT_EQ(WriteStruct(w, p), kKelOk);
  // Struct begin 0A, then 300 as two bytes at tag 0, "xy" at tag 1, and the end mark 0B.
  EXPECT_EQ(Hex(w.buffer().view()), "0A01012C160278790B");

  // As a list element it is kept whole and reads back from there.
  TagWriter list;
  // A list at tag 2 with a count of 1 written at tag 0, then the struct's bytes copied in raw.
  ASSERT_EQ(WriteHead(list, KelType::kList, 2), kKelOk);
  ASSERT_EQ(WriteInt32(list, 1, 0), kKelOk);
  ASSERT_EQ(WriteBytes(list, w.buffer().view()), kKelOk);
  TagReader r;
  ASSERT_EQ(r.SetBuffer(list.buffer().view()), kKelOk);
  EncodedArray elements("test.Pair");
  // ReadList keeps the element whole, so it can be read again as a struct through a reader of its
  // own.
  ASSERT_EQ(ReadList(r, elements, 2, true), kKelOk);
  ASSERT_EQ(elements.count(), 1u);
  TagReader er;
  ASSERT_EQ(er.SetBuffer(elements.element(0)), kKelOk);
  Pair back;
  ASSERT_EQ(ReadStruct(er, back, 0, true), kKelOk);
  EXPECT_EQ(back.a, 300);
  EXPECT_EQ(back.b.view(), "xy");
}

TEST(KelStructs, InnerFailureIsReported) {
  // The struct reads field 0 as zero, then finds its end mark before tag 1, and that inner error
  // is what the caller sees.
  TagReader r = ReaderOf("0A 0C 0B");  // field 1 missing
  Pair p;
  EXPECT_EQ(ReadStruct(r, p, 0, true), kKelMalformed);
  EXPECT_EQ(r.error_text(), "require field not exist, tag: 1");
  TagReader wrong = ReaderOf("0600");
  // Text where a struct is wanted fails on the type.
  EXPECT_EQ(ReadStruct(wrong, p, 0, true), kKelMalformed);
  EXPECT_EQ(wrong.error_text(), "read 'struct' type mismatch, ta");
}

TEST(KelRecords, ArrayAndStringLimits) {
  ByteString s;
  // 2^31 bytes are refused as an argument rather than reserved.
  EXPECT_EQ(s.Reserve(uint64_t{1} << 31), kKelInvalidArgument);
  EXPECT_EQ(s.Append("a", 1), kKelOk);
  EXPECT_STREQ(s.data(), "a");  // a NUL follows the content
  EncodedArray a("string");
  ASSERT_EQ(a.Append("one"), kKelOk);
  // An empty element is kept and counted like any other.
  ASSERT_EQ(a.Append(""), kKelOk);
  ASSERT_EQ(a.Append("three"), kKelOk);
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a.element(1), "");
  EXPECT_EQ(a.element(2), "three");
}

}  // namespace
}  // namespace report
